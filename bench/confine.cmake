# The cost of confining a command: starting /bin/true and waiting for its end, unconfined,
# under Landlock and under bubblewrap, and the whole run with its leftovers looked for.
velmora_bench(confine_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/confine_bench.cc DEPS velmora_platform velmora_base)
