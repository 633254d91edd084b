# Media enrichment: the TheAudioDB lookups and the MusicBrainz sign-in (their commands are
# registered with the import's, in commands.cpp).
add_library(svt_enrich STATIC
  ${CMAKE_CURRENT_LIST_DIR}/audiodb.cpp
  ${CMAKE_CURRENT_LIST_DIR}/enrich_util.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mb_oauth.cpp
)
target_link_libraries(svt_enrich PUBLIC svt_shell)

set(SVT_FAKES_DIR ${CMAKE_SOURCE_DIR}/tests/support)
svt_add_test(enrich_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/audiodb_test.cpp ${CMAKE_CURRENT_LIST_DIR}/mb_oauth_test.cpp
          ${SVT_FAKES_DIR}/fake_audiodb.cpp ${SVT_FAKES_DIR}/fake_oauth.cpp
  LIBS svt_media)

