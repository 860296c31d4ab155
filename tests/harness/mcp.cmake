velmora_test(mcp_protocol_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/mcp/protocol_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/mcp/naming_test.cc
  DEPS velmora_harness)
velmora_test(mcp_peers_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/mcp/stdio_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/mcp/http_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/mcp/agent_use_test.cc
  DEPS velmora_harness velmora_test_support)

# A short libFuzzer run over the event-stream reader (its own clang++-14 build; skipped,
# with the reason printed, where clang++-14 or its fuzzer runtime is missing).
add_test(NAME sse_fuzz
  COMMAND ${PROJECT_SOURCE_DIR}/fuzz/run-fuzz sse_fuzz ${PROJECT_BINARY_DIR}/fuzz-sse 30)
velmora_test_label(sse_fuzz_label ${CMAKE_CURRENT_LIST_DIR}/mcp)
set_tests_properties(sse_fuzz PROPERTIES LABELS ${sse_fuzz_label} SKIP_RETURN_CODE 77 TIMEOUT 900)
