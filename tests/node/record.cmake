# A run's record in its folder: the held events and their index, the receipt's reserved room,
# run ids and unique names (label node-record).
set(_record ${CMAKE_CURRENT_LIST_DIR}/record)

velmora_test(node_record_test
  SOURCES ${_record}/held_events_test.cc ${_record}/numbering_test.cc
          ${_record}/run_folder_test.cc
  DEPS velmora_node_lib)
