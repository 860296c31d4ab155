# The daemon's commands: login, run and its connection loop, the link choice and the
# back-off; the command line of the program; the policy and provider commands.
set(_commands ${CMAKE_CURRENT_LIST_DIR}/commands)

velmora_test(node_daemon_connect_test
  SOURCES ${_commands}/connect_test.cc
  DEPS velmora_node_lib velmora_link_test_support)

velmora_test(node_daemon_loop_test
  SOURCES ${_commands}/run_loop_test.cc
  DEPS velmora_node_lib)

velmora_test(node_daemon_cli_test
  SOURCES ${_commands}/login_cli_test.cc ${_commands}/run_cli_test.cc ${_commands}/node_program.cc
  DEPS velmora_base velmora_link_test_support)
add_dependencies(node_daemon_cli_test velmora-node)

# Runs with the link's tests, which the sanitizer build covers: this is the one run of the
# whole velmora-node program there, and node-commands is left out of that build.
velmora_test(node_link_cli_test LABEL node-link
  SOURCES ${_commands}/daemon_cli_test.cc
  DEPS velmora_node_lib velmora_link_test_support)
add_dependencies(node_link_cli_test velmora-node)

velmora_test(node_store_commands_test
  SOURCES ${_commands}/commands_test.cc
  DEPS velmora_node_lib)
