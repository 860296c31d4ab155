# The tool calls the server sends directly: commands under the node's gate and MCP calls
# through the worker program (label node-toolcalls).
set(_toolcalls ${CMAKE_CURRENT_LIST_DIR}/toolcalls)

velmora_test(node_toolcalls_test
  SOURCES ${_toolcalls}/toolexec_test.cc
  DEPS velmora_node_lib)
# The MCP tool-call tests drive the real worker program.
add_dependencies(node_toolcalls_test velmora-worker)
