# Builds one target that must not compile. Exits non-zero (which the test's
# WILL_FAIL turns into a pass) only when the build fails with the refusal
# it is meant to meet; a build that succeeds, or fails for another reason (a
# missing header, a typo), exits 0 and so fails the test.
#   cmake -DBUILD_DIR=... -DTARGET=... -DEXPECT=... -P expect_refusal.cmake
execute_process(
  COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${TARGET}
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
if(result EQUAL 0)
  message("${TARGET} compiled; it must be refused")
  return()
endif()
string(FIND "${output}" "${EXPECT}" found)
if(found EQUAL -1)
  message("${TARGET} failed without the refusal \"${EXPECT}\":\n${output}")
  return()
endif()
message(FATAL_ERROR "${TARGET} refused as it should be: ${EXPECT}")
