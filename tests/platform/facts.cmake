# Machine and process facts read from the kernel's files: /proc/meminfo, /proc/uptime,
# the VmRSS line of a status file, and the stat line behind a process's identity.
velmora_test(platform_facts_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/machine_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/process_stat_test.cc
  DEPS velmora_platform velmora_base velmora_test_support)
