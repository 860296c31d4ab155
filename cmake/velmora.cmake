# Warnings that apply to our own code only (never to third-party headers). They stop the
# build only where the team asks for it (scripts/test): a user's compiler may warn where
# ours does not, and that must not keep anyone from building.
set(VELMORA_WARNINGS -Wall -Wextra)
if(VELMORA_WERROR)
  list(APPEND VELMORA_WARNINGS -Werror)
endif()
# GCC 12 reports impossible overlaps inside std::string at -O2 and above (a known false
# positive of its -Wrestrict); optimised builds would otherwise fail on ordinary code.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND VELMORA_WARNINGS -Wno-restrict)
  # With the sanitizers' instrumentation it also sees uninitialised reads inside std::regex's
  # and std::function's own code; the optimised build keeps the warning for ours.
  if(VELMORA_SANITIZE)
    list(APPEND VELMORA_WARNINGS -Wno-maybe-uninitialized)
  endif()
endif()

# Every lock is a base/mutex.h Mutex with its guarded fields annotated
# (base/thread_annotations.h): with VELMORA_THREAD_SAFETY,
# clang checks that every guarded field is used under its lock and that locks are taken in
# the written order, and any finding stops the build. Only the libraries that carry the
# annotations ask for it (velmora_thread_safety_checked), so that the check's build stays
# small.
set(VELMORA_THREAD_SAFETY_FLAGS)
if(VELMORA_THREAD_SAFETY)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VELMORA_THREAD_SAFETY needs clang (CXX=clang++)")
  endif()
  # The beta group is the one that checks the lock order (acquired_before/after).
  set(VELMORA_THREAD_SAFETY_FLAGS -Wthread-safety -Wthread-safety-beta -Werror)
endif()
function(velmora_thread_safety_checked target)
  target_compile_options(${target} PRIVATE ${VELMORA_THREAD_SAFETY_FLAGS})
endfunction()

# Every program and test of a ThreadSanitizer build carries the options its reports need
# (tsan_defaults.cc), with the folder they go to.
if(VELMORA_SANITIZE_THREAD)
  set(VELMORA_TSAN_REPORTS ${PROJECT_BINARY_DIR}/tsan-reports)
  file(MAKE_DIRECTORY ${VELMORA_TSAN_REPORTS})
  add_library(velmora_tsan_defaults OBJECT ${PROJECT_SOURCE_DIR}/cmake/tsan_defaults.cc)
  target_compile_definitions(velmora_tsan_defaults PRIVATE
    VELMORA_TSAN_REPORTS="${VELMORA_TSAN_REPORTS}")
  # Read by the sanitizer as it starts, so not instrumented itself; uninstrumented, it also
  # links into a program built without sanitizers (the run shepherd) as an unused function.
  target_compile_options(velmora_tsan_defaults PRIVATE -fno-sanitize=thread)
endif()
function(velmora_add_tsan_defaults target)
  if(VELMORA_SANITIZE_THREAD)
    target_link_libraries(${target} PRIVATE velmora_tsan_defaults)
  endif()
endfunction()

include(CheckLinkerFlag)
check_linker_flag(CXX "LINKER:-z,pack-relative-relocs" VELMORA_PACKED_RELOCS)

# velmora_library(NAME SOURCES... [DEPS ...])
function(velmora_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${VELMORA_WARNINGS})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# The programs of a build share one folder, as they do once installed: each finds the others
# beside itself (the daemon its worker and run shepherd, the window and the supervisor the
# daemon), so they work from the build folder as they are.
set(VELMORA_PROGRAM_DIR ${PROJECT_BINARY_DIR}/bin)

# velmora_program(NAME SOURCES... [DEPS ...])
function(velmora_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${VELMORA_PROGRAM_DIR})
  target_compile_options(${name} PRIVATE ${VELMORA_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  velmora_add_tsan_defaults(${name})
  # A shared library the program never calls is still loaded (and its own libraries with
  # it) at every start; record only the ones it uses.
  target_link_options(${name} PRIVATE LINKER:--as-needed)
  # The loader applies every relative relocation of a position-independent program at each
  # start; packed, their table is a small fraction of the size and is applied in a tight
  # loop (a fifth of the worker's start-up), while the program keeps its random address.
  if(VELMORA_PACKED_RELOCS)
    target_link_options(${name} PRIVATE LINKER:-z,pack-relative-relocs)
  endif()
  # Sections nothing reaches (unused functions and tables of the static libraries) are left
  # out: a smaller program, and fewer of its pages touched and relocated at start. The
  # sanitizer builds, whose start nobody times, keep their link as it was.
  if(NOT VELMORA_SANITIZE AND NOT VELMORA_SANITIZE_THREAD)
    target_link_options(${name} PRIVATE LINKER:--gc-sections)
  endif()
endfunction()

# The ctest label of the tests in a folder below tests/: one per area, named after the folder
# it mirrors in src/ (the last part of the path), except the worker's root (worker-core), the
# node's rooms (node-<room>), the desktop window beside the supervisor (window) and the
# PostgreSQL store (pg). Whole-program tests in tests/e2e name their label themselves.
function(velmora_test_label out folder)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/tests ${folder})
  if(rel STREQUAL "harness")
    set(label worker-core)
  elseif(rel STREQUAL "node-app")
    set(label window)
  elseif(rel STREQUAL "core/db")
    set(label pg)
  elseif(rel MATCHES "^node/([^/]+)$")
    set(label node-${CMAKE_MATCH_1})
  elseif(rel MATCHES "^e2e(/|$)" OR rel MATCHES "^\\.\\." OR rel STREQUAL "")
    message(FATAL_ERROR "velmora_test_label: ${folder} has no label of its own")
  else()
    get_filename_component(label ${rel} NAME)
  endif()
  set(${out} ${label} PARENT_SCOPE)
endfunction()

# velmora_test(NAME [LABEL label] SOURCES... [DEPS ...])
# One GoogleTest binary; each test case becomes its own ctest entry carrying the label of
# the folder of its first source. LABEL is for the whole-program tests in tests/e2e, and for
# a unit test that must run apart from its folder's label (the caller says why).
function(velmora_test name)
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;DEPS" ${ARGN})
  list(GET ARG_SOURCES 0 first_source)
  get_filename_component(folder ${first_source} DIRECTORY)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/tests ${folder})
  if(rel MATCHES "^e2e(/|$)")
    if(NOT ARG_LABEL)
      message(FATAL_ERROR "velmora_test(${name}): a whole-program test names its LABEL")
    endif()
  else()
    velmora_test_label(derived ${folder})
    if(ARG_LABEL STREQUAL derived)
      message(FATAL_ERROR "velmora_test(${name}): LABEL ${derived} is already its folder's")
    elseif(NOT ARG_LABEL)
      set(ARG_LABEL ${derived})
    endif()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${VELMORA_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  velmora_add_tsan_defaults(${name})
  target_compile_definitions(${name} PRIVATE
    VELMORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VELMORA_BINARY_DIR="${PROJECT_BINARY_DIR}"
    VELMORA_PROGRAM_DIR="${VELMORA_PROGRAM_DIR}")
  # One build target per label (velmora-tests-<label>) builds every binary that label runs,
  # so a build can make only the tests it will run.
  if(NOT TARGET velmora-tests-${ARG_LABEL})
    add_custom_target(velmora-tests-${ARG_LABEL})
  endif()
  add_dependencies(velmora-tests-${ARG_LABEL} ${name})
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${ARG_LABEL} TIMEOUT 300 SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
endfunction()

# Sources of a library folder: every .cc below it, except the listed program entry files.
function(velmora_sources out folder)
  cmake_parse_arguments(ARG "" "" "EXCLUDE" ${ARGN})
  file(GLOB_RECURSE found CONFIGURE_DEPENDS ${folder}/*.cc)
  foreach(skip ${ARG_EXCLUDE})
    list(REMOVE_ITEM found ${folder}/${skip})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Test folders hold one small .cmake file per area, each declaring its own test binaries,
# so that areas can grow without touching a shared list.
macro(velmora_include_test_parts)
  file(GLOB parts CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  list(SORT parts)
  foreach(part ${parts})
    include(${part})
  endforeach()
endmacro()

# velmora_bench(NAME SOURCES... [DEPS ...]): a Google Benchmark program (built with
# -DVELMORA_BENCH=ON, in a Release build).
function(velmora_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${VELMORA_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  velmora_add_tsan_defaults(${name})
  target_compile_definitions(${name} PRIVATE
    VELMORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VELMORA_PROGRAM_DIR="${VELMORA_PROGRAM_DIR}")
endfunction()
