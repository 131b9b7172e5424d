# Shared build helpers.

# tavelin_add_test_executable(NAME <name> SOURCES <files...> LIBS <targets...>
#                             [TIMEOUT <seconds for the whole program>]
#                             [SERIAL: it runs with no other test]
#                             [SHARED_PEER_SUITES <gtest patterns...>
#                              SHARED_PEERS <KEY=SCRIPT[@NAME:HOST]...>])
# One GoogleTest executable per deliverable, run as one CTest test: all its
# cases in one process, in an order shuffled anew on every run (the seed is
# printed at the top of the output, and --gtest_random_seed=N replays it).
# One process per case spent most of the suite's time starting sanitizer
# builds of large programs, and hid state that one case left to the next;
# run whole and shuffled, a case that depends on another's leftovers fails.
# The output names every case, and each program writes its XML report
# with the case times to test-results/gtest/ in the build folder.
# Without TIMEOUT the test preset's default applies.
#
# Starting a peer of tests/peers for every case costs more than most cases, so
# the cases of SHARED_PEER_SUITES (e.g. "HttpClientTest.*") share the peers of
# SHARED_PEERS: a fixture starts them once (tests/peers/shared_peers.py) and
# stops them after the program; those cases find them through
# TAVELIN_SHARED_PEERS. Cases that need a peer of their own still start it.
function(tavelin_add_test_executable)
  cmake_parse_arguments(T "SERIAL" "NAME;TIMEOUT" "SOURCES;LIBS;SHARED_PEER_SUITES;SHARED_PEERS" ${ARGN})
  if(NOT TAVELIN_TESTS OR NOT T_SOURCES)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(${T_NAME} PRIVATE
    TAVELIN_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    TAVELIN_BINARY_DIR="${CMAKE_BINARY_DIR}"
    TAVELIN_PYTHON="${Python3_EXECUTABLE}")
  tavelin_add_gtest_program(NAME ${T_NAME} TARGET ${T_NAME}
    TIMEOUT "${T_TIMEOUT}")
  if(T_SERIAL)
    set_tests_properties(${T_NAME} PROPERTIES RUN_SERIAL TRUE)
  endif()
  if(NOT T_SHARED_PEER_SUITES)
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
  # Only the cases of SHARED_PEER_SUITES read the state file; the others
  # start peers of their own as before.
  set_property(TEST ${T_NAME} APPEND PROPERTY
    ENVIRONMENT_MODIFICATION "TAVELIN_SHARED_PEERS=set:${state}")
  set_tests_properties(${T_NAME} PROPERTIES FIXTURES_REQUIRED ${fixture})
endfunction()

# tavelin_add_gtest_program(NAME <test name> TARGET <gtest executable>
#                           [TIMEOUT <s>] [ARGS <arguments...>])
# Registers a GoogleTest program as one CTest test, its cases run whole and
# shuffled in one process (see tavelin_add_test_executable), reaching only
# loopback hosts. ARGS go to the program after the shuffle (a
# --gtest_filter, for instance).
function(tavelin_add_gtest_program)
  cmake_parse_arguments(G "" "NAME;TARGET;TIMEOUT" "ARGS" ${ARGN})
  add_test(NAME ${G_NAME}
    COMMAND ${G_TARGET} --gtest_shuffle ${G_ARGS})
  # Each program's report, with the time of every case, for the slowest
  # cases scripts/test.sh lists.
  set_tests_properties(${G_NAME} PROPERTIES
    LABELS gtest
    ENVIRONMENT "TAVELIN_NET_SETTINGS=${CMAKE_SOURCE_DIR}/tests/fixtures/network/net_settings_loopback.json;GTEST_OUTPUT=xml:${CMAKE_BINARY_DIR}/test-results/gtest/${G_NAME}.xml")
  if(G_TIMEOUT)
    set_tests_properties(${G_NAME} PROPERTIES TIMEOUT ${G_TIMEOUT})
  endif()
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

# Every target defined in `dir` and the folders below it.
function(tavelin_collect_targets out dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    tavelin_collect_targets(sub_targets ${sub})
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# tavelin_speed_up_build()
# The fast build (TAVELIN_FAST_BUILD, on in the test preset) compiles the same
# sources with the same flags in fewer, larger steps: each C++ target
# compiles the standard headers once as a precompiled header, and the test
# programs, whose files are mostly GoogleTest and GoogleMock code expanded
# again in every file, compile their files in batches (a unity build). The
# other presets build file by file, so a file that leans on what a batch
# neighbour included still fails there. Files whose names or macros clash
# with a neighbour's are listed in cmake/unity_alone.txt and compile alone.
function(tavelin_speed_up_build)
  if(NOT TAVELIN_FAST_BUILD)
    return()
  endif()
  tavelin_collect_targets(targets ${CMAKE_SOURCE_DIR})
  file(STRINGS ${CMAKE_SOURCE_DIR}/cmake/unity_alone.txt alone REGEX "^[^#]")
  if(alone)
    list(TRANSFORM alone PREPEND ${CMAKE_SOURCE_DIR}/)
    set_source_files_properties(${alone} TARGET_DIRECTORY ${targets}
      PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.(cc|cpp|cxx)$")
    if(NOT sources)
      continue()
    endif()
    get_target_property(libs ${target} LINK_LIBRARIES)
    if(libs AND "GTest::gtest" IN_LIST libs)
      target_precompile_headers(${target} PRIVATE
        "$<$<COMPILE_LANGUAGE:CXX>:${CMAKE_SOURCE_DIR}/cmake/pch/test_pch.h>")
      set_target_properties(${target} PROPERTIES
        UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    else()
      target_precompile_headers(${target} PRIVATE
        "$<$<COMPILE_LANGUAGE:CXX>:${CMAKE_SOURCE_DIR}/cmake/pch/std_pch.h>")
    endif()
  endforeach()
endfunction()
