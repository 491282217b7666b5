# The conversation view's cost per streamed piece early and late in a long
# reply (reply_view_bench.cpp). Not part of `all`:
# `cmake --build <dir> --target reply_view_bench`, then run it.
add_executable(reply_view_bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/reply_view_bench.cpp)
target_link_libraries(reply_view_bench PRIVATE quorvel_window)
target_compile_options(reply_view_bench PRIVATE ${QUORVEL_WARNINGS})
