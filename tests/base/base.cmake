velmora_test(base_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/utf8_test.cc ${CMAKE_CURRENT_LIST_DIR}/file_io_test.cc
  DEPS velmora_base)

# Files carried inside a program: names, bytes (binary included) and lookup.
velmora_test(embed_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/embed_test.cc
  DEPS velmora_base)
velmora_embed(TARGET embed_test NAME test_fixture
  BASE_DIR ${CMAKE_CURRENT_LIST_DIR}/embed_fixture
  FILES ${CMAKE_CURRENT_LIST_DIR}/embed_fixture/a.txt
        ${CMAKE_CURRENT_LIST_DIR}/embed_fixture/sub/bin.dat)

# The kit's small mechanisms: text cuts, base64, random bytes, UTF-8 decoding, bounded JSON,
# the clock.
velmora_test(base_kit_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/text_test.cc ${CMAKE_CURRENT_LIST_DIR}/base64_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/util_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/random_test.cc ${CMAKE_CURRENT_LIST_DIR}/json_bounded_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/utf8_decode_test.cc ${CMAKE_CURRENT_LIST_DIR}/url_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/clock_test.cc ${CMAKE_CURRENT_LIST_DIR}/stop_token_test.cc
  DEPS velmora_base)
