# What the programs share at the core's root: the node home and its settings, the node
# log's lines, and start at login and at boot (against recording stubs of systemctl and
# loginctl).
velmora_test(core_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_test.cc ${CMAKE_CURRENT_LIST_DIR}/nodelog_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/app_startup_test.cc
  DEPS velmora_core velmora_platform velmora_base velmora_test_support)
