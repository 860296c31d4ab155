# The desktop window in a real X server (Xvfb): fixture homes, screenshots, and a connection
# made by typing into the form against the fake server (label window).
velmora_test(window_e2e_test LABEL window
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/window/window_e2e_test.cc
  DEPS velmora_app_supervisor velmora_platform velmora_base velmora_link_test_support velmora_test_support)
add_dependencies(window_e2e_test velmora-node-app velmora-node)
