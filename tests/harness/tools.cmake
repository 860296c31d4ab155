velmora_test(tools_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tools/rules_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/tools/files_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/tools/todo_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/tools/dispatch_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/tools/shell_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/tools/confined_shell_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/tools/honest_work_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/tools/git_control_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/tools/arguments_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/tools/privileges_test.cc
  DEPS velmora_harness)
# The set-user-ID stand-in the privileges test installs: static and without sanitizers, as a
# set-user-ID program must be.
add_executable(tools_euid_stub ${CMAKE_CURRENT_LIST_DIR}/tools/euid_stub.cc)
target_compile_options(tools_euid_stub PRIVATE ${VELMORA_WARNINGS} -fno-sanitize=all)
target_link_options(tools_euid_stub PRIVATE -fno-sanitize=all -static)
target_compile_definitions(tools_test PRIVATE VELMORA_EUID_STUB="$<TARGET_FILE:tools_euid_stub>")
add_dependencies(tools_test tools_euid_stub)

