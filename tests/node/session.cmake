# The session with the server over an in-memory link and job intake (label node-session);
# signed work, machine facts and the server's tool calls (label node-session).
set(_session ${CMAKE_CURRENT_LIST_DIR}/session)
velmora_test(node_session_test
  SOURCES ${_session}/session_test.cc ${_session}/intake_test.cc
  DEPS velmora_node_lib)

velmora_test(node_leaves_session_test
  SOURCES ${_session}/signing_test.cc ${_session}/machine_test.cc ${_session}/toolcall_test.cc
  DEPS velmora_node_lib PkgConfig::SODIUM)
