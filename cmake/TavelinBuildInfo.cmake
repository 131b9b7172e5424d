# What a build says about itself, computed once for the whole tree: one
# generated header (tavelin/build_info.h) that the library and the shell
# include through the interface target tavelin_build_info.
#
# The branch, job, build id, number and page come from the build system's
# environment (TAVELIN_BUILD_BRANCH, ...); a build without them (a
# developer's or a test build) is a local build, branch "local_branch". The
# commit and the time are read at configure time. The time is the commit's
# (or SOURCE_DATE_EPOCH's), not the clock's: configure runs at every start
# of scripts/run.sh, and a header that changed each time would rebuild
# everything that includes it although nothing else had changed.
include_guard(GLOBAL)

set(TAVELIN_APP_VERSION "2.33.1")
set(TAVELIN_APP_FULL_VERSION "2.33.1.612")
# Read by directories that the guard above keeps from including this file
# again (the version folder of the program's crash agent).
set_property(GLOBAL PROPERTY TAVELIN_APP_FULL_VERSION "${TAVELIN_APP_FULL_VERSION}")
set(TAVELIN_PUBLISH_CHANNEL "tavelin_official")
set(TAVELIN_CHANNEL_ID "7001")
set(TAVELIN_BASELINE "0")
set(TAVELIN_PACKAGE_TYPE "publish_release")

set(TAVELIN_BUILD_BRANCH "$ENV{TAVELIN_BUILD_BRANCH}")
if(TAVELIN_BUILD_BRANCH STREQUAL "")
  set(TAVELIN_BUILD_BRANCH "local_branch")
endif()
set(TAVELIN_BUILD_JOB_ID "$ENV{TAVELIN_BUILD_JOB_ID}")
set(TAVELIN_BUILD_ID "$ENV{TAVELIN_BUILD_ID}")
set(TAVELIN_BUILD_NUMBER "$ENV{TAVELIN_BUILD_NUMBER}")
set(TAVELIN_BUILD_PAGE "$ENV{TAVELIN_BUILD_PAGE}")

find_package(Git QUIET)
set(TAVELIN_BUILD_COMMIT "")
set(TAVELIN_BUILD_TIME "")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE TAVELIN_BUILD_COMMIT
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE TAVELIN_BUILD_TIME
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(TAVELIN_BUILD_TIME "$ENV{SOURCE_DATE_EPOCH}")
endif()
if(NOT TAVELIN_BUILD_TIME MATCHES "^[0-9]+$")
  # Neither a commit nor a set time (a copy without its history): the
  # clock's day, which changes at most once a day.
  string(TIMESTAMP TAVELIN_BUILD_TIME "%s" UTC)
  math(EXPR TAVELIN_BUILD_TIME "${TAVELIN_BUILD_TIME} - ${TAVELIN_BUILD_TIME} % 86400")
endif()

# Texts from the environment reach a C++ string literal: a quote, a
# backslash or a line break in them stops the configuration.
foreach(var TAVELIN_BUILD_BRANCH TAVELIN_BUILD_JOB_ID TAVELIN_BUILD_ID
            TAVELIN_BUILD_NUMBER TAVELIN_BUILD_PAGE TAVELIN_BUILD_COMMIT)
  string(FIND "${${var}}" "\"" quote)
  string(FIND "${${var}}" "\\" backslash)
  string(FIND "${${var}}" "\n" newline)
  if(NOT quote EQUAL -1 OR NOT backslash EQUAL -1 OR NOT newline EQUAL -1)
    message(FATAL_ERROR "${var} holds a quote, backslash or line break")
  endif()
endforeach()

set(TAVELIN_BUILD_INFO_DIR ${CMAKE_BINARY_DIR}/generated/build_info)
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_info.h.in
  ${TAVELIN_BUILD_INFO_DIR}/tavelin/build_info.h @ONLY)

add_library(tavelin_build_info INTERFACE)
target_include_directories(tavelin_build_info INTERFACE ${TAVELIN_BUILD_INFO_DIR})
