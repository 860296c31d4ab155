# The check of a workspace's git configuration, against repositories made with real git.
velmora_test(perm_git_config_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/perm/repository_check_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/perm/git_attacks_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/perm/git_files_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/perm/git_planted_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/perm/git_differential_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/perm/git_listing_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/perm/git_table_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/perm/git_where_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/perm/git_remembered_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/perm/git_editor_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/perm/git_config_read_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/perm/git_rows_test.cc
  DEPS velmora_perm velmora_test_support)

# A short libFuzzer run over the index reader (its own clang++-14 build; skipped, with the
# reason printed, where clang++-14 or its fuzzer runtime is missing).
add_test(NAME git_index_fuzz
  COMMAND ${PROJECT_SOURCE_DIR}/fuzz/run-fuzz git_index_fuzz ${PROJECT_BINARY_DIR}/fuzz-git-index 30)
velmora_test_label(git_index_fuzz_label ${CMAKE_CURRENT_LIST_DIR}/perm)
set_tests_properties(git_index_fuzz PROPERTIES LABELS ${git_index_fuzz_label} SKIP_RETURN_CODE 77 TIMEOUT 900)
