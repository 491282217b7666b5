# Fuzz targets: one file per parser of outside input under fuzz/targets/,
# each a LLVMFuzzerTestOneInput over our own code, and one line below with
# the sources and libraries it needs. Only code free of llama.cpp is listed,
# so the fuzzing build (the "fuzz" preset, clang with libFuzzer and the
# sanitizers) never compiles llama.cpp.
#
# In the fuzzing build each target is an executable fuzz_<name> (all of
# them: the fuzz_targets target; `make fuzz` runs them). In every other
# build each target is instead linked with replay_main.cpp and registered as
# the test fuzz_<name>, which runs the inputs committed under
# fuzz/inputs/<name>/ (seeds and every finding) through it.

if(QUORVEL_FUZZ)
  add_custom_target(fuzz_targets)
endif()

function(quorvel_fuzz_target name)
  cmake_parse_arguments(FUZZ "" "" "SOURCES;LIBS" ${ARGN})
  list(TRANSFORM FUZZ_SOURCES PREPEND "${PROJECT_SOURCE_DIR}/")
  set(target_file "${PROJECT_SOURCE_DIR}/fuzz/targets/${name}.cpp")
  if(QUORVEL_FUZZ)
    set(exe fuzz_${name})
    add_executable(${exe} ${target_file} ${FUZZ_SOURCES})
    target_link_options(${exe} PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzz_targets ${exe})
  elseif(BUILD_TESTING)
    set(exe fuzz_${name}_replay)
    add_executable(${exe} ${target_file} ${FUZZ_SOURCES} "${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp")
    set(inputs "${PROJECT_SOURCE_DIR}/fuzz/inputs/${name}")
    if(NOT IS_DIRECTORY "${inputs}")
      set(inputs "")
    endif()
    add_test(NAME fuzz_${name} COMMAND ${exe} ${inputs})
  else()
    return()
  endif()
  set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/fuzz")
  target_include_directories(${exe} PRIVATE "${PROJECT_SOURCE_DIR}/src" "${PROJECT_SOURCE_DIR}/fuzz")
  target_link_libraries(${exe} PRIVATE ${FUZZ_LIBS} quorvel_platform)
  target_compile_options(${exe} PRIVATE ${QUORVEL_WARNINGS})
endfunction()

set(_service_frame src/service/http_frame.cpp src/service/connections.cpp src/service/json_wire.cpp)

quorvel_fuzz_target(gguf_head)
quorvel_fuzz_target(api_request SOURCES ${_service_frame} src/service/internal/fields.cpp LIBS quorvel_httplib)
quorvel_fuzz_target(v1_request
  SOURCES ${_service_frame} src/service/api_v1/body.cpp src/service/api_v1/error.cpp src/service/api_v1/request.cpp
  LIBS quorvel_persistence quorvel_httplib)
quorvel_fuzz_target(config_file LIBS quorvel_persistence)
quorvel_fuzz_target(chat_file LIBS quorvel_persistence)
quorvel_fuzz_target(memory_file LIBS quorvel_persistence)
quorvel_fuzz_target(stream_filters SOURCES src/engine/stream_filters.cpp src/runtime/stop_filter.cpp)
quorvel_fuzz_target(memory_import SOURCES src/engine/memory_import.cpp)
quorvel_fuzz_target(search_pages SOURCES src/engine/search_parsers.cpp LIBS LibXml2::LibXml2 quorvel_persistence)
