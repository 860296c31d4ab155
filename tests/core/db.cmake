# The PostgreSQL store against a real PostgreSQL 15 cluster that the binary starts itself.
# The binary runs as one ctest entry, so that its tests share one cluster.
set(_db ${CMAKE_CURRENT_LIST_DIR}/db)
add_executable(core_db_test
  ${_db}/pg_cluster.cc ${_db}/connect_test.cc ${_db}/migrate_test.cc ${_db}/pool_test.cc
  ${_db}/providers_test.cc)
target_compile_options(core_db_test PRIVATE ${VELMORA_WARNINGS})
target_include_directories(core_db_test PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(core_db_test PRIVATE velmora_node_lib velmora_core velmora_test_support
                                           PkgConfig::LIBPQ GTest::gtest GTest::gtest_main)
add_test(NAME core_db_test COMMAND core_db_test)
velmora_test_label(db_label ${_db})
set_tests_properties(core_db_test PROPERTIES LABELS ${db_label} TIMEOUT 900)
