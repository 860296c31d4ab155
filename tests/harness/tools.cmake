velmora_test(tools_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tools/rules_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/tools/files_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/tools/todo_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/tools/dispatch_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/tools/shell_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/tools/confined_shell_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/tools/honest_work_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/tools/git_control_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/tools/arguments_test.cc
  DEPS velmora_harness)

