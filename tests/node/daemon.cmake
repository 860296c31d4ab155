# The daemon's commands: login, run and its connection loop, the link choice and the
# back-off (label node-session).
set(_daemon ${CMAKE_CURRENT_LIST_DIR}/daemon)

velmora_test(node_daemon_connect_test LABEL node-session
  SOURCES ${_daemon}/connect_test.cc
  DEPS velmora_node_lib velmora_link_test_support)

velmora_test(node_daemon_loop_test LABEL node-session
  SOURCES ${_daemon}/run_loop_test.cc
  DEPS velmora_node_lib)

velmora_test(node_daemon_cli_test LABEL node-session
  SOURCES ${_daemon}/login_cli_test.cc ${_daemon}/run_cli_test.cc ${_daemon}/node_program.cc
  DEPS velmora_base velmora_link_test_support)
add_dependencies(node_daemon_cli_test velmora-node)
