# The stream server against bare ffmpeg; slow lookups against a quick store command.
add_executable(net_stream_bench ${CMAKE_CURRENT_LIST_DIR}/net_stream_bench.cpp)
target_link_libraries(net_stream_bench PRIVATE svt_test_support)
if(TARGET svt_media)
  add_executable(net_lookup_bench ${CMAKE_CURRENT_LIST_DIR}/net_lookup_bench.cpp
                 ${CMAKE_SOURCE_DIR}/tests/support/fake_audiodb.cpp)
  target_link_libraries(net_lookup_bench PRIVATE svt_test_support svt_media)
endif()
