# The desktop window: its view model and jobs without a display, and its page drawn through
# the GUI toolkit without a window (label window).
velmora_test(window_model_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/window_model_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/window_app_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/window_frame_test.cc
  DEPS velmora_app_window velmora_test_support)
