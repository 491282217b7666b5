# The window's start-up time to its first painted frame. Not part of `all`:
# `cmake --build <dir> --target window_start_bench`, then bench/window_start.sh.
add_executable(window_start_bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/window_start_bench.cpp)
target_link_libraries(window_start_bench PRIVATE quorvel_window)
target_compile_options(window_start_bench PRIVATE ${QUORVEL_WARNINGS})
