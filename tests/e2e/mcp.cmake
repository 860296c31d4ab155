velmora_test(mcp_e2e_test LABEL mcp
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mcp_everything_test.cc
  DEPS velmora_platform velmora_base velmora_test_support)
add_dependencies(mcp_e2e_test velmora-worker)
