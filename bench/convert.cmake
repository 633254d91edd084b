# The conversion benchmark program (bench/convert.sh drives it against bare ffmpeg runs).
if(TARGET svt_convert)
  add_executable(convert_bench ${CMAKE_CURRENT_LIST_DIR}/convert_bench.cpp)
  target_link_libraries(convert_bench PRIVATE svt_convert svt_store svt_test_support)
  add_dependencies(convert_bench svt_stage_tools)
endif()
