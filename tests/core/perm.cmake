# The permission gate: the shell-command reader, the rule decision and its path checks, and
# the proof against the real dash and bash (a stand-in program logs what the shells run).
add_executable(perm_argv_stub ${CMAKE_CURRENT_LIST_DIR}/perm/argv_stub.cc)
# Started a few thousand times per run: linked statically and without sanitizers, so that
# it starts fast on every build.
target_compile_options(perm_argv_stub PRIVATE ${VELMORA_WARNINGS} -fno-sanitize=all)
target_link_options(perm_argv_stub PRIVATE -fno-sanitize=all -static)

velmora_test(perm_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/perm/shell_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/perm/gate_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/perm/gate_paths_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/perm/differential_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/perm/shell_printf_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/perm/gate_line_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/perm/fed_script_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/perm/carrier_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/perm/line_consent_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/perm/confinement_profile_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/perm/tool_reads_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/perm/network_lines_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/perm/confinement_refusal_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/perm/shell_sandbox.cc
  DEPS velmora_perm velmora_test_support)
target_compile_definitions(perm_test PRIVATE
  VELMORA_PERM_ARGV_STUB="$<TARGET_FILE:perm_argv_stub>")
add_dependencies(perm_test perm_argv_stub)

# A short libFuzzer run over the shell splitter (its own clang++-14 build; skipped, with
# the reason printed, where clang++-14 or its fuzzer runtime is missing).
add_test(NAME splitter_fuzz
  COMMAND ${PROJECT_SOURCE_DIR}/fuzz/run-fuzz splitter_fuzz ${PROJECT_BINARY_DIR}/fuzz-splitter 30)
velmora_test_label(splitter_fuzz_label ${CMAKE_CURRENT_LIST_DIR}/perm)
set_tests_properties(splitter_fuzz PROPERTIES LABELS ${splitter_fuzz_label} SKIP_RETURN_CODE 77 TIMEOUT 900)
