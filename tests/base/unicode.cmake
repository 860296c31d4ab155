# The kit's generated Unicode tables, checked against the ICU they come from.
velmora_test(unicode_tables_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/unicode_test.cc
  DEPS velmora_base PkgConfig::ICU)
