# A flood of worker output through run_job: the daemon's CPU time and memory and the size
# of the run's event file while the fake worker writes 20,000 lines a second for 10 s.
velmora_bench(node_runs_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/node_runs/node_runs_bench.cc
  DEPS velmora_node_lib)
