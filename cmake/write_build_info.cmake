# Writes the build information text (a JSON object) into a header, touching the file
# only when the text changed, so that an unchanged tree does not relink.
#
# A source tree without git history (a release's source archive) cannot tell its
# revision: the release then tells it through SVT_BUILD_HASH, in the build's environment
# or as a cache variable. A told revision wins over git's.
find_package(Git QUIET)
set(hash "unknown")
set(dirty "false")
set(told "$ENV{SVT_BUILD_HASH}")
if(told STREQUAL "")
  set(told "${BUILD_HASH}")
endif()
if(NOT told STREQUAL "")
  # Only a plain revision name: the text goes into JSON and a C++ literal as it is.
  if(NOT told MATCHES "^[0-9A-Za-z._+-]+$")
    message(FATAL_ERROR "SVT_BUILD_HASH may hold only letters, digits and . _ + -: ${told}")
  endif()
  set(hash "${told}")
elseif(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse HEAD
    OUTPUT_VARIABLE out RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND NOT out STREQUAL "")
    set(hash "${out}")
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} status --porcelain --untracked-files=no
      OUTPUT_VARIABLE st RESULT_VARIABLE rc2 OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(rc2 EQUAL 0 AND NOT st STREQUAL "")
      set(dirty "true")
    endif()
  endif()
endif()
execute_process(COMMAND date -u +%Y-%m-%dT%H:%M:%S.%3NZ OUTPUT_VARIABLE now OUTPUT_STRIP_TRAILING_WHITESPACE)
set(json "{\"version\":\"${VERSION}\",\"buildHash\":\"${hash}\",\"timestamp\":\"${now}\",\"gitDirty\":${dirty}}")
set(content "#pragma once\n// Generated at build time.\n#define SVT_BUILD_INFO_JSON R\"svt(${json})svt\"\n")
# Restamp only when the revision or the dirty flag changed: the time is that of the
# first build of this state, and unchanged trees do not relink on every build.
set(key "// state ${hash} ${dirty}")
set(content "${content}${key}\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
  string(FIND "${old}" "${key}" found)
  if(NOT found EQUAL -1)
    return()
  endif()
endif()
file(WRITE ${OUT} "${content}")
