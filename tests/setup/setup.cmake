# The installer's parts in this process: options, folders, the launcher, the receipt,
# links, install and uninstall with a small payload, against stubs of the desktop tools.
velmora_test(setup_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/layout_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/install_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/image_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/update_test.cc
  DEPS velmora_setup velmora_test_support)

# The real velmora-node-setup with its payload, in a temporary home.
velmora_test(setup_program_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/program_test.cc
  DEPS velmora_setup velmora_test_support)
add_dependencies(setup_program_test velmora-node-setup)
