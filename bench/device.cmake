# Sync sessions against the phone and usbmuxd doubles.
if(TARGET svt_device)
  add_executable(device_bench ${CMAKE_CURRENT_LIST_DIR}/device_bench.cpp ${CMAKE_SOURCE_DIR}/tests/support/media_fixtures.cpp)
  target_link_libraries(device_bench PRIVATE svt_device svt_test_support svt_phone_fakes svt_private_network)
  # Designated initialisers of the doubles' options leave the others at their defaults.
  target_compile_options(device_bench PRIVATE -Wno-missing-field-initializers)
endif()
