# Sync sessions against the phone and usbmuxd doubles.
if(TARGET svt_device)
  add_executable(device_bench ${CMAKE_CURRENT_LIST_DIR}/device_bench.cpp)
  target_link_libraries(device_bench PRIVATE svt_device svt_test_support svt_test_fakes)
endif()
