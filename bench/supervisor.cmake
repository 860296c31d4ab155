# The supervisor's costs: the time from start_supervisor to the daemon's first line in
# node.log, and the supervisor's CPU and memory over 60 s beside a live (stub) daemon.
velmora_bench(supervisor_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/supervisor/supervisor_bench.cc
  DEPS velmora_app_supervisor velmora_core velmora_platform velmora_base)
add_dependencies(supervisor_bench velmora-node-app)
