# The daemon's event relay: a worker stand-in writing events flat out through the run's
# output pump, event log, event file and the session's sender into an in-memory link
# (events/s, daemon CPU per event, events per message), the latency at 100k events/s
# offered, the resend of a backlog after a reconnect, and the memory held with 1M events.
velmora_bench(node_relay_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/node_relay/node_relay_bench.cc
  DEPS velmora_node_lib)
