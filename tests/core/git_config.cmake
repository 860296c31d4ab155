# The check of a workspace's git configuration, against repositories made with real git.
velmora_test(perm_git_config_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/perm/git_config_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/perm/git_attacks_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/perm/git_files_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/perm/git_planted_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/perm/git_differential_test.cc
  DEPS velmora_perm velmora_test_support)
