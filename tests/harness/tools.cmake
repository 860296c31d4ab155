velmora_test(tools_test LABEL tools
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tools/splitter_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/tools/rules_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/tools/files_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/tools/todo_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/tools/dispatch_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/tools/shell_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/tools/arguments_test.cc
  DEPS velmora_harness)

# A short libFuzzer run over the shell splitter (its own clang++-14 build; skipped, with
# the reason printed, where clang++-14 or its fuzzer runtime is missing).
add_test(NAME splitter_fuzz
  COMMAND ${PROJECT_SOURCE_DIR}/fuzz/run-fuzz splitter_fuzz ${PROJECT_BINARY_DIR}/fuzz-splitter 30)
set_tests_properties(splitter_fuzz PROPERTIES LABELS tools SKIP_RETURN_CODE 77 TIMEOUT 900)
