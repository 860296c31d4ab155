# The operating-system layer of the desktop program and the installer: detached start,
# process identity, the instance lock, stopping and killing by program, folder opening,
# message boxes, start at login and at boot (against stubs of the outside programs).
velmora_test(platform_layer_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/identity_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/detached_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/desktop_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/registration_test.cc
  DEPS velmora_platform velmora_base velmora_test_support)
