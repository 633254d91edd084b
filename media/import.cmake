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
  ${CMAKE_CURRENT_LIST_DIR}/text.cpp
)
target_compile_definitions(svt_media PRIVATE SVT_FPCALC_ARCH="${SVT_ARCH}")
target_link_libraries(svt_media PUBLIC svt_shell svt_store OpenSSL::Crypto)

if(NOT SVT_FUZZ)
  svt_add_test(media_tests
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/scan_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/identity_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/fpcalc_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/batch_import_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/covers_test.cpp
      ${CMAKE_SOURCE_DIR}/tests/support/media_fixtures.cpp
    LIBS svt_media)
  add_dependencies(media_tests svt_stage_tools)
  # Its own executable: the store's anchor connection is opened once per process.
  svt_add_test(media_store_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/cover_migration_test.cpp LIBS svt_media)
  # Designated initialisers of test fixtures leave the other members at their defaults.
  target_compile_options(media_tests PRIVATE -Wno-missing-field-initializers)
endif()
