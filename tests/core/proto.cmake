# Protocol records: readers, writers and their byte fixtures.
velmora_test(proto_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/proto/to_node_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/proto/from_node_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/proto/job_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/proto/outcome_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/proto/agent_spec_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/proto/provider_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/proto/tool_spec_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/proto/ssh_server_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/proto/node_policy_test.cc
  DEPS velmora_core)

# A short libFuzzer run over the message and payload readers (its own clang++-14 build;
# skipped, with the reason printed, where clang++-14 or its fuzzer runtime is missing). It
# fuzzes for 60 s, less when its build used up most of a 600 s budget, always after a pass
# over every seed. The test's limit only catches a hang: on a busy machine the clang build
# alone can take well over ten minutes, and no fuzzing time is left to cut then.
add_test(NAME proto_fuzz
  COMMAND ${PROJECT_SOURCE_DIR}/fuzz/run-proto-fuzz ${PROJECT_BINARY_DIR}/fuzz-proto 60 600)
velmora_test_label(proto_fuzz_label ${CMAKE_CURRENT_LIST_DIR}/proto)
set_tests_properties(proto_fuzz PROPERTIES LABELS ${proto_fuzz_label} SKIP_RETURN_CODE 77 TIMEOUT 2400)
