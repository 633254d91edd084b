# The import road's benchmark program (bench/media.sh drives it against its baselines).
if(TARGET svt_media)
  add_executable(media_bench ${CMAKE_CURRENT_LIST_DIR}/media_bench.cpp)
  target_link_libraries(media_bench PRIVATE svt_media)
  add_dependencies(media_bench svt_stage_tools)
endif()
