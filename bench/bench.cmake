# Benchmarks: our llama.cpp backend beside llama.cpp's own tools, built from
# the same pinned source. Nothing here is part of `all` or of the tests;
# `cmake --build <dir> --target bench` builds what it needs and runs it.

set(_bench_dir ${CMAKE_CURRENT_LIST_DIR})
set(QUORVEL_BENCH_MODEL "${QUORVEL_TEST_MODELS_DIR}/bench-300m.gguf")
set(QUORVEL_BENCH_LLAMA_DIR "${PROJECT_SOURCE_DIR}/build/bench-llama" CACHE PATH "where llama.cpp's own bench tools are built")

add_executable(backend_bench EXCLUDE_FROM_ALL ${_bench_dir}/backend_bench.cpp)
target_link_libraries(backend_bench PRIVATE quorvel_runtime)
target_compile_options(backend_bench PRIVATE ${QUORVEL_WARNINGS})

# The ~300M-parameter Q8_0 model, a few hundred MB: made only for the benchmark.
quorvel_test_model(bench-300m.gguf --preset bench)
add_custom_target(quorvel_bench_model DEPENDS "${QUORVEL_BENCH_MODEL}")

# llama-bench and llama-server; the script's own build is incremental.
add_custom_target(bench_llama_tools
  COMMAND "${_bench_dir}/llama_tools.sh" "${QUORVEL_BENCH_LLAMA_DIR}"
  COMMENT "Building llama.cpp's llama-bench and llama-server"
  USES_TERMINAL
  VERBATIM)

add_custom_target(bench
  COMMAND "${_bench_dir}/run_backend_bench.sh"
          --model "${QUORVEL_BENCH_MODEL}"
          --backend-bench "$<TARGET_FILE:backend_bench>"
          --llama-bench "${QUORVEL_BENCH_LLAMA_DIR}/bin/llama-bench"
  DEPENDS backend_bench quorvel_bench_model bench_llama_tools
  COMMENT "Benchmarking the llama.cpp backend against llama-bench"
  USES_TERMINAL
  VERBATIM)

# Peak memory while a role switches models (role_switch_bench.cpp):
# `cmake --build <dir> --target bench_role_switch`.
add_executable(role_switch_bench EXCLUDE_FROM_ALL ${_bench_dir}/role_switch_bench.cpp)
target_link_libraries(role_switch_bench PRIVATE quorvel_engine)
target_compile_options(role_switch_bench PRIVATE ${QUORVEL_WARNINGS})

add_custom_target(bench_role_switch
  COMMAND role_switch_bench --model "${QUORVEL_BENCH_MODEL}"
  DEPENDS role_switch_bench quorvel_bench_model
  COMMENT "Measuring peak memory while a role switches models"
  USES_TERMINAL
  VERBATIM)

# The public API's streamed chat completion beside llama-server's, same
# model, threads and context (api_bench.sh); part of `bench`, or alone with
# `cmake --build <dir> --target bench_api`.
add_executable(api_bench EXCLUDE_FROM_ALL ${_bench_dir}/api_bench.cpp)
target_link_libraries(api_bench PRIVATE nlohmann_json::nlohmann_json)
target_compile_options(api_bench PRIVATE ${QUORVEL_WARNINGS})

add_custom_target(bench_api
  COMMAND "${_bench_dir}/api_bench.sh"
          --model "${QUORVEL_BENCH_MODEL}"
          --quorvel "$<TARGET_FILE:quorvel>"
          --llama-server "${QUORVEL_BENCH_LLAMA_DIR}/bin/llama-server"
          --client "$<TARGET_FILE:api_bench>"
  DEPENDS api_bench quorvel quorvel_bench_model bench_llama_tools
  COMMENT "Benchmarking the public API against llama-server"
  USES_TERMINAL
  VERBATIM)
add_dependencies(bench bench_api)
