velmora_test(mcp_protocol_test LABEL mcp
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/mcp/protocol_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/mcp/naming_test.cc
  DEPS velmora_harness)
velmora_test(mcp_peers_test LABEL mcp
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/mcp/stdio_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/mcp/http_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/mcp/agent_use_test.cc
  DEPS velmora_harness velmora_test_support)
