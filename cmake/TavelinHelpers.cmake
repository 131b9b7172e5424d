# Shared build helpers.

# tavelin_add_test_executable(NAME <name> SOURCES <files...> LIBS <targets...>)
# One GoogleTest executable per deliverable; each test case becomes a CTest test
# so that `ctest -j` spreads them over the cores.
function(tavelin_add_test_executable)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT TAVELIN_TESTS OR NOT T_SOURCES)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(${T_NAME} PRIVATE
    TAVELIN_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    TAVELIN_BINARY_DIR="${CMAKE_BINARY_DIR}"
    TAVELIN_PYTHON="${Python3_EXECUTABLE}")
  # Tests that start the whole library reach only loopback hosts.
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 120
    ENVIRONMENT "TAVELIN_NET_SETTINGS=${CMAKE_SOURCE_DIR}/tests/fixtures/network/net_settings_loopback.json")
endfunction()

# tavelin_glob_sources(<out-sources> <out-tests> <dir>)
# Library sources are the .cc files of a folder tree, tests the *_test.cc files.
function(tavelin_glob_sources out_src out_tests dir)
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${dir}/*.cc)
  set(src)
  set(tests)
  foreach(f ${all})
    if(f MATCHES "_test\\.cc$")
      list(APPEND tests ${f})
    elseif(NOT f MATCHES "_bench\\.cc$")
      list(APPEND src ${f})
    endif()
  endforeach()
  set(${out_src} ${src} PARENT_SCOPE)
  set(${out_tests} ${tests} PARENT_SCOPE)
endfunction()
