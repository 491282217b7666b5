# Moving one chat in a scope of 1,000 chats (chat_move_bench.cpp): the
# median time of a move. Not part of `all`:
# `cmake --build <dir> --target bench_chat_move`.
add_executable(chat_move_bench EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/chat_move_bench.cpp)
target_link_libraries(chat_move_bench PRIVATE quorvel_persistence)
target_compile_options(chat_move_bench PRIVATE ${QUORVEL_WARNINGS})

add_custom_target(bench_chat_move
  COMMAND chat_move_bench --chats 1000
  DEPENDS chat_move_bench
  COMMENT "Moving one chat in a scope of 1,000 chats"
  USES_TERMINAL
  VERBATIM)
