# The node's leaf services: signed work, machine facts and tool-call execution
# (label node-session), and the files written for the worker (label node-runs).
set(_leaves ${CMAKE_CURRENT_LIST_DIR}/leaves)

velmora_test(node_leaves_session_test LABEL node-session
  SOURCES ${_leaves}/signing_test.cc ${_leaves}/machine_test.cc ${_leaves}/toolexec_test.cc
  DEPS velmora_node_lib PkgConfig::SODIUM)
# The MCP tool-call tests drive the real worker program.
add_dependencies(node_leaves_session_test velmora-worker)

velmora_test(node_worker_files_test LABEL node-runs
  SOURCES ${_leaves}/worker_files_test.cc
  DEPS velmora_node_lib)
