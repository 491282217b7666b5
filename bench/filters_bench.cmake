# The stream filters' cost per piece (Google Benchmark). Not part of `all`:
# `cmake --build <dir> --target stream_filters_bench`, then run it.
find_package(benchmark REQUIRED)

add_executable(stream_filters_bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/stream_filters_bench.cpp)
target_link_libraries(stream_filters_bench PRIVATE quorvel_engine benchmark::benchmark)
target_compile_options(stream_filters_bench PRIVATE ${QUORVEL_WARNINGS})
