# The daemon end to end: velmora-node run with the real worker against the fake server and
# the fake model provider (label e2e-node).
velmora_test(node_e2e_test LABEL e2e-node
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/node/daemon_driver.cc
          ${CMAKE_CURRENT_LIST_DIR}/node/node_e2e_test.cc
  DEPS velmora_node_lib velmora_link_test_support velmora_test_support)
add_dependencies(node_e2e_test velmora-node velmora-worker velmora-node-app)
