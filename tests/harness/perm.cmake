# What the person and the model are told when the gate asks or refuses (label perm).
velmora_test(perm_reasons_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/perm/reasons_test.cc
  DEPS velmora_harness velmora_test_support)
