# The PostgreSQL store's pool under 8 threads; bench/pg_store.sh starts a throw-away
# cluster, runs it and compares with the same statements through psql in one session.
velmora_bench(pg_store_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pg_store/pg_store_bench.cc
  DEPS velmora_core_db PkgConfig::LIBPQ)
