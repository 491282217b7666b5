# llama.cpp from the pinned source, built static into our binary. Every
# switch that would download something at build time stays off.
set(BUILD_SHARED_LIBS OFF CACHE BOOL "" FORCE)
set(LLAMA_BUILD_COMMON ON CACHE BOOL "" FORCE)
set(LLAMA_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(LLAMA_BUILD_TOOLS OFF CACHE BOOL "" FORCE)
set(LLAMA_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
set(LLAMA_BUILD_SERVER OFF CACHE BOOL "" FORCE)
set(LLAMA_BUILD_APP OFF CACHE BOOL "" FORCE)
set(LLAMA_BUILD_UI OFF CACHE BOOL "" FORCE)
set(LLAMA_USE_PREBUILT_UI OFF CACHE BOOL "" FORCE)
set(LLAMA_OPENSSL OFF CACHE BOOL "" FORCE)
set(LLAMA_LLGUIDANCE OFF CACHE BOOL "" FORCE)
set(LLAMA_ALL_WARNINGS OFF CACHE BOOL "" FORCE)
# x86-64-v3 code that runs on any recent machine; the native build crashes
# with GCC 12 on AMX-capable hosts.
set(GGML_NATIVE OFF CACHE BOOL "" FORCE)
foreach(flag GGML_AVX GGML_AVX2 GGML_FMA GGML_F16C GGML_BMI2)
  set(${flag} ON CACHE BOOL "" FORCE)
endforeach()
set(GGML_OPENMP ON CACHE BOOL "" FORCE)

# llama.cpp and ggml get llama.cpp's own Release optimisation whatever our
# build type: GCC 12 at -O2 (what RelWithDebInfo gives) leaves ggml's CPU
# kernels a fifth to a quarter slower at prompt evaluation. Debug information
# stays for profiling. Our own code keeps the build type's flags: these
# bindings shadow the cached ones for the llama.cpp folder only.
foreach(lang C CXX)
  foreach(config DEBUG RELEASE RELWITHDEBINFO MINSIZEREL)
    set(CMAKE_${lang}_FLAGS_${config} "-O3 -DNDEBUG -g")
  endforeach()
endforeach()
add_subdirectory("${QUORVEL_LLAMA_DIR}" "${CMAKE_BINARY_DIR}/llama.cpp" EXCLUDE_FROM_ALL SYSTEM)
foreach(lang C CXX)
  foreach(config DEBUG RELEASE RELWITHDEBINFO MINSIZEREL)
    unset(CMAKE_${lang}_FLAGS_${config})
  endforeach()
endforeach()

# llama-common carries its own static cpp-httplib; a second copy in the same
# binary (the system's) would clash symbol for symbol, so the service uses
# this one.
add_library(quorvel_httplib INTERFACE)
target_link_libraries(quorvel_httplib INTERFACE cpp-httplib)
# Only the httplib header is exposed: llama's vendor folder also carries its
# own nlohmann json, which must not shadow the system's.
set(_httplib_include "${CMAKE_BINARY_DIR}/httplib-include")
file(MAKE_DIRECTORY "${_httplib_include}")
file(CREATE_LINK "${QUORVEL_LLAMA_DIR}/vendor/cpp-httplib" "${_httplib_include}/cpp-httplib" SYMBOLIC)
target_include_directories(quorvel_httplib SYSTEM INTERFACE "${_httplib_include}")
