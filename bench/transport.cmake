# The transports' benchmark (bench/transport.sh runs it).
if(TARGET svt_device)
  add_executable(transport_bench ${CMAKE_CURRENT_LIST_DIR}/transport_bench.cpp)
  target_link_libraries(transport_bench PRIVATE svt_device svt_phone_fakes svt_private_network)
endif()
