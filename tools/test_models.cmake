# The test-model generator and the small models the tests load. Tests find
# them at ${QUORVEL_TEST_MODELS_DIR}/<name>.gguf and depend on the target
# quorvel_test_models.

set(_test_models_src ${CMAKE_CURRENT_LIST_DIR}/test_models)
set(QUORVEL_TEST_MODELS_DIR "${CMAKE_BINARY_DIR}/test-models" CACHE INTERNAL "where the generated test models are written")

add_executable(quorvel-make-test-model
  ${_test_models_src}/main.cpp
  ${_test_models_src}/recipe.cpp
  ${_test_models_src}/weights.cpp
  ${_test_models_src}/model_writer.cpp
)
target_link_libraries(quorvel-make-test-model PRIVATE ggml)
target_compile_options(quorvel-make-test-model PRIVATE ${QUORVEL_WARNINGS})
target_compile_definitions(quorvel-make-test-model PRIVATE QUORVEL_VOCAB_DIR="${QUORVEL_LLAMA_DIR}/models")

# quorvel_test_model(<file name> <generator options>...)
# Adds the rule that makes ${QUORVEL_TEST_MODELS_DIR}/<file name>; it is made
# again only when the generator or the llama.cpp vocabularies change. A target
# that needs the file must be defined in the same directory as the call.
function(quorvel_test_model file)
  set(out "${QUORVEL_TEST_MODELS_DIR}/${file}")
  set(vocab_dir "${QUORVEL_LLAMA_DIR}/models")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND quorvel-make-test-model ${ARGN} --vocab-dir "${vocab_dir}" --out "${out}"
    DEPENDS quorvel-make-test-model
            "${vocab_dir}/ggml-vocab-llama-spm.gguf"
            "${vocab_dir}/ggml-vocab-phi-3.gguf"
    COMMENT "Generating test model ${file}"
    VERBATIM)
endfunction()

quorvel_test_model(tiny-dense.gguf --preset tiny-dense)
quorvel_test_model(tiny-moe.gguf --preset tiny-moe)
quorvel_test_model(unknown-arch.gguf --preset unknown-arch)
# Cut inside the token list: the header still names the architecture and the
# dimensions, but neither a full nor a vocabulary-only load can succeed.
quorvel_test_model(truncated.gguf --preset tiny-dense --truncate vocab)
# Cut inside the weights: the whole header reads, the weights do not.
quorvel_test_model(truncated-data.gguf --preset tiny-dense --truncate data)

add_custom_target(quorvel_test_models ALL
  DEPENDS
    "${QUORVEL_TEST_MODELS_DIR}/tiny-dense.gguf"
    "${QUORVEL_TEST_MODELS_DIR}/tiny-moe.gguf"
    "${QUORVEL_TEST_MODELS_DIR}/unknown-arch.gguf"
    "${QUORVEL_TEST_MODELS_DIR}/truncated.gguf"
    "${QUORVEL_TEST_MODELS_DIR}/truncated-data.gguf")
