# The library store's benchmark program (bench/store.sh runs it).
if(TARGET svt_store)
  add_executable(store_bench ${CMAKE_CURRENT_LIST_DIR}/store_bench.cpp)
  target_link_libraries(store_bench PRIVATE svt_store svt_test_support SQLite::SQLite3)
endif()
