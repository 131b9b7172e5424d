# Shared build helpers.

# tavelin_add_test_executable(NAME <name> SOURCES <files...> LIBS <targets...>
#                             [TIMEOUT <seconds per case, 120 by default>]
#                             [SERIAL: its cases run with no other test]
#                             [SHARED_PEER_SUITES <gtest patterns...>
#                              SHARED_PEERS <KEY=SCRIPT[@NAME:HOST]...>])
# One GoogleTest executable per deliverable; each test case becomes a CTest test
# so that `ctest -j` spreads them over the cores.
#
# Starting a peer of tests/peers for every case costs more than most cases, so
# the cases of SHARED_PEER_SUITES (e.g. "HttpClientTest.*") share the peers of
# SHARED_PEERS: a fixture starts them once (tests/peers/shared_peers.py) and
# stops them after the last of those cases; the cases find them through
# TAVELIN_SHARED_PEERS. Cases that need a peer of their own still start it.
function(tavelin_add_test_executable)
  cmake_parse_arguments(T "SERIAL" "NAME;TIMEOUT" "SOURCES;LIBS;SHARED_PEER_SUITES;SHARED_PEERS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(serial)
  if(T_SERIAL)
    set(serial RUN_SERIAL TRUE)
  endif()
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
  set(environment "TAVELIN_NET_SETTINGS=${CMAKE_SOURCE_DIR}/tests/fixtures/network/net_settings_loopback.json")
  if(NOT T_SHARED_PEER_SUITES)
    gtest_discover_tests(${T_NAME}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT ${T_TIMEOUT} ${serial}
      ENVIRONMENT "${environment}")
    return()
  endif()
  set(fixture ${T_NAME}_shared_peers)
  set(state ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_shared_peers.txt)
  set(peer_args)
  foreach(peer ${T_SHARED_PEERS})
    list(APPEND peer_args --peer ${peer})
  endforeach()
  add_test(NAME ${fixture}.start
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/peers/shared_peers.py
      start --state ${state} --certs ${CMAKE_BINARY_DIR}/test-certs ${peer_args})
  add_test(NAME ${fixture}.stop
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/peers/shared_peers.py
      stop --state ${state})
  set_tests_properties(${fixture}.start PROPERTIES FIXTURES_SETUP ${fixture} TIMEOUT 60)
  set_tests_properties(${fixture}.stop PROPERTIES FIXTURES_CLEANUP ${fixture} TIMEOUT 60)
  list(JOIN T_SHARED_PEER_SUITES ":" shared_filter)
  gtest_discover_tests(${T_NAME}
    TEST_FILTER "${shared_filter}"
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} ${serial}
    ENVIRONMENT "${environment}"
    ENVIRONMENT_MODIFICATION "TAVELIN_SHARED_PEERS=set:${state}"
    FIXTURES_REQUIRED ${fixture})
  gtest_discover_tests(${T_NAME}
    TEST_FILTER "-${shared_filter}"
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} ${serial}
    ENVIRONMENT "${environment}")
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
