# The export's benchmark program (bench/export.sh drives it against zip -6).
if(TARGET svt_convert)
  add_executable(export_bench ${CMAKE_CURRENT_LIST_DIR}/export_bench.cpp)
  target_link_libraries(export_bench PRIVATE svt_convert)
endif()
