# The export: packages (ZIP through zlib's minizip) and compatible-track folders.
pkg_check_modules(SVT_MINIZIP REQUIRED IMPORTED_TARGET minizip)
# zlib itself deflates the entries' pieces on the data-parallel pool.
find_package(ZLIB REQUIRED)
target_sources(svt_convert PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/export.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zip_writer.cpp
)
target_link_libraries(svt_convert PRIVATE PkgConfig::SVT_MINIZIP ZLIB::ZLIB)

if(NOT SVT_FUZZ)
  svt_add_test(export_tests
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/zip_writer_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/export_test.cpp
      ${CMAKE_SOURCE_DIR}/tests/support/media_fixtures.cpp
    LIBS svt_convert OpenSSL::Crypto ZLIB::ZLIB)
  add_dependencies(export_tests svt_stage_tools)
  target_compile_options(export_tests PRIVATE -Wno-missing-field-initializers)
endif()
