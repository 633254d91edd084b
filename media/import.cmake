# The import road: scans, identity and tags, fingerprints, batch import, covers.
add_library(svt_media STATIC
  ${CMAKE_CURRENT_LIST_DIR}/batch_import.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cover_migration.cpp
  ${CMAKE_CURRENT_LIST_DIR}/covers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fpcalc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/identity.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scan.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tag_workers.cpp
)
target_compile_definitions(svt_media PRIVATE SVT_FPCALC_ARCH="${SVT_ARCH}")
target_link_libraries(svt_media PUBLIC svt_shell svt_store svt_enrich svt_text OpenSSL::Crypto)

# The tag reader, on Debian's libavformat (the library of the companion ffprobe), staged
# and installed beside the companion tools; the program starts it as its tag workers.
pkg_check_modules(SVT_LIBAV REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil)
add_executable(svt-tag-reader ${CMAKE_SOURCE_DIR}/tools/tag-reader/tag_reader.cpp)
target_include_directories(svt-tag-reader PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(svt-tag-reader PRIVATE PkgConfig::SVT_LIBAV svt_platform)
set_target_properties(svt-tag-reader PROPERTIES OUTPUT_NAME tag-reader RUNTIME_OUTPUT_DIRECTORY ${SVT_RESOURCE_BUILD_DIR})
install(TARGETS svt-tag-reader RUNTIME DESTINATION lib/sorvanta)
add_dependencies(svt_media svt-tag-reader)

if(NOT SVT_FUZZ)
  svt_add_test(media_tests
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/scan_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/identity_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/fpcalc_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/batch_import_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/covers_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tag_workers_test.cpp
      ${CMAKE_SOURCE_DIR}/tests/support/media_fixtures.cpp
    LIBS svt_media)
  add_dependencies(media_tests svt_stage_tools svt-tag-reader)
  # Its own executable: the store's anchor connection is opened once per process.
  svt_add_test(media_store_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/cover_migration_test.cpp LIBS svt_media)
  # Designated initialisers of test fixtures leave the other members at their defaults.
  target_compile_options(media_tests PRIVATE -Wno-missing-field-initializers)
endif()
