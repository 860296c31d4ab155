# The log event stream: records per second to eight readers and log_event latency with one
# stalled reader. bench/web_http.sh compares the HTTP server with nginx under ab, and
# bench/web_wrk.sh under wrk with clients that keep connections and with clients that close.
velmora_bench(web_events_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/web/web_events_bench.cc
  DEPS velmora_harness)
