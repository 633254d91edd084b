# Checks the build stamp of a source tree without git history: told a revision, the
# stamp carries it; untold, "unknown"; a revision that would break the stamp's text is
# refused.   cmake -DSCRIPT=<write_build_info.cmake> -DWORK=<scratch dir> -P this file
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/tree)
# git must not find the repository that holds the scratch folder.
set(ENV{GIT_CEILING_DIRECTORIES} ${WORK})

function(stamp out told_env told_cache)
  set(ENV{SVT_BUILD_HASH} "${told_env}")
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${WORK}/tree -DOUT=${out} -DVERSION=0.1.2
                          -DBUILD_HASH=${told_cache} -P ${SCRIPT}
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  set(rc ${rc} PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

function(expect_hash out hash)
  file(READ ${out} text)
  if(NOT text MATCHES "\"buildHash\":\"${hash}\",\"timestamp\":\"[0-9T:.-]+Z\",\"gitDirty\":false")
    message(FATAL_ERROR "expected the hash ${hash} in: ${text}")
  endif()
endfunction()

stamp(${WORK}/untold.hpp "" "")
expect_hash(${WORK}/untold.hpp "unknown")
stamp(${WORK}/env.hpp "4be1c0de" "")
expect_hash(${WORK}/env.hpp "4be1c0de")
stamp(${WORK}/cache.hpp "" "v0.1.2-7-gabc")
expect_hash(${WORK}/cache.hpp "v0.1.2-7-gabc")
stamp(${WORK}/both.hpp "4be1c0de" "v0.1.2-7-gabc")
expect_hash(${WORK}/both.hpp "4be1c0de")
stamp(${WORK}/bad.hpp "abc\")svt\"" "")
if(rc EQUAL 0 OR EXISTS ${WORK}/bad.hpp)
  message(FATAL_ERROR "a revision with quotes was stamped")
endif()
message(STATUS "build stamp: all cases hold")
