# Shared build helpers.

# tavelin_add_test_executable(NAME <name> SOURCES <files...> LIBS <targets...>
#                             [TIMEOUT <seconds for the whole program>]
#                             [SERIAL: it runs with no other test]
#                             [COST <n>: started before tests of a lower
#                              cost; for the few that take longest]
#                             [SHARDS <n>: its cases split between n
#                              processes, each a test of its own]
#                             [WAITING: its cases mostly wait (timers,
#                              peers, audio clocks) rather than compute]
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
# Without TIMEOUT the test preset's default applies; a slow build stretches
# either (tavelin_stretch_test_bounds). A program whose cases
# wait long enough together to hold the run up (kevda's) is split into
# SHARDS tests named <name>.<i>of<n>, each running every n-th case
# (GoogleTest's own sharding), so that they wait side by side.
# A test takes two of ctest's job slots (PROCESSORS 2), a WAITING one one:
# the unit programs use about a quarter of a core over their run, the
# window programs (a shell, its web engine, a sound server) nearer a whole
# one, and on two cores a slot per test either left the processor idle
# behind waiting shards or overloaded it with windows. scripts/test.sh
# gives ctest twice the slots it means to run heavy tests side by side.
#
# Starting a peer of tests/peers for every case costs more than most cases, so
# the cases of SHARED_PEER_SUITES (e.g. "HttpClientTest.*") share the peers of
# SHARED_PEERS: a fixture starts them once (tests/peers/shared_peers.py) and
# stops them after the program; those cases find them through
# TAVELIN_SHARED_PEERS. Cases that need a peer of their own still start it.
function(tavelin_add_test_executable)
  cmake_parse_arguments(T "SERIAL;WAITING" "NAME;TIMEOUT;COST;SHARDS" "SOURCES;LIBS;SHARED_PEER_SUITES;SHARED_PEERS" ${ARGN})
  if(NOT TAVELIN_TESTS OR NOT T_SOURCES)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(${T_NAME} PRIVATE
    TAVELIN_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    TAVELIN_BINARY_DIR="${CMAKE_BINARY_DIR}"
    TAVELIN_PYTHON="${Python3_EXECUTABLE}")
  set(waiting)
  if(T_WAITING)
    set(waiting WAITING)
  endif()
  tavelin_add_gtest_program(NAME ${T_NAME} TARGET ${T_NAME} ${waiting}
    TIMEOUT "${T_TIMEOUT}" COST "${T_COST}" SHARDS "${T_SHARDS}")
  set(tests ${TAVELIN_GTEST_TESTS})
  if(T_SERIAL)
    set_tests_properties(${tests} PROPERTIES RUN_SERIAL TRUE)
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
  set_property(TEST ${tests} APPEND PROPERTY
    ENVIRONMENT_MODIFICATION "TAVELIN_SHARED_PEERS=set:${state}")
  set_tests_properties(${tests} PROPERTIES FIXTURES_REQUIRED ${fixture})
endfunction()

# tavelin_add_gtest_program(NAME <test name> TARGET <gtest executable>
#                           [TIMEOUT <s>] [COST <n>] [SHARDS <n>]
#                           [WAITING] [ARGS <arguments...>])
# Registers a GoogleTest program as one CTest test, its cases run whole and
# shuffled in one process (see tavelin_add_test_executable), reaching only
# loopback hosts; or, with SHARDS, as that many tests. ARGS go to the
# program after the shuffle (a --gtest_filter, for instance). CTest starts
# tests of a higher COST first; a clean clone has no times of earlier runs
# to go by, and on two cores a long test started last would run alone at
# the end. Sets TAVELIN_GTEST_TESTS in the caller to the tests' names.
function(tavelin_add_gtest_program)
  cmake_parse_arguments(G "WAITING" "NAME;TARGET;TIMEOUT;COST;SHARDS" "ARGS" ${ARGN})
  set(env "TAVELIN_NET_SETTINGS=${CMAKE_SOURCE_DIR}/tests/fixtures/network/net_settings_loopback.json")
  if(NOT G_SHARDS OR G_SHARDS LESS 2)
    set(G_SHARDS 1)
  endif()
  set(names)
  math(EXPR last "${G_SHARDS} - 1")
  foreach(index RANGE ${last})
    set(name ${G_NAME})
    set(shard_env)
    if(G_SHARDS GREATER 1)
      math(EXPR shard "${index} + 1")
      set(name ${G_NAME}.${shard}of${G_SHARDS})
      # GoogleTest deals the cases out in their order of registration and
      # only then shuffles each shard's own: every case runs in one shard
      # whatever the seeds.
      set(shard_env ";GTEST_TOTAL_SHARDS=${G_SHARDS};GTEST_SHARD_INDEX=${index}")
    endif()
    add_test(NAME ${name}
      COMMAND ${G_TARGET} --gtest_shuffle ${G_ARGS})
    # Each program's report, with the time of every case, for the slowest
    # cases scripts/test.sh lists.
    set_tests_properties(${name} PROPERTIES ENVIRONMENT
      "${env};GTEST_OUTPUT=xml:${CMAKE_BINARY_DIR}/test-results/gtest/${name}.xml${shard_env}")
    list(APPEND names ${name})
  endforeach()
  set_tests_properties(${names} PROPERTIES LABELS gtest)
  if(G_WAITING)
    set_tests_properties(${names} PROPERTIES PROCESSORS 1)
  else()
    set_tests_properties(${names} PROPERTIES PROCESSORS 2)
  endif()
  if(G_TIMEOUT)
    set_tests_properties(${names} PROPERTIES TIMEOUT ${G_TIMEOUT})
  endif()
  if(G_COST)
    set_tests_properties(${names} PROPERTIES COST ${G_COST})
  endif()
  tavelin_stretch_test_bounds()
  set(TAVELIN_GTEST_TESTS ${names} PARENT_SCOPE)
endfunction()

# tavelin_add_thread_suites(TARGET <gtest executable> DIRS <folders...>
#                           [SHARDS <n>, 4 by default])
# In the ThreadSanitizer build (TAVELIN_TSAN) only: the GoogleTest suites of
# the *_test.cc files under DIRS (folders of the calling directory), the
# parts of the program whose threads meet, run from the program TARGET (an
# existing test program of the calling directory) as SHARDS tests named
# <TARGET>_thread_suites.<i>of<n> with the label thread-suites, so that CI
# runs them alone (ctest -L thread-suites) without building or running the
# rest of the tree under the race detector, which would take it hours. The
# suites are read from the files' TEST, TEST_F, TEST_P, TYPED_TEST and
# TYPED_TEST_P cases and their INSTANTIATE_*_SUITE_P prefixes; the build is
# configured again when one of the files changes.
function(tavelin_add_thread_suites)
  cmake_parse_arguments(S "" "TARGET;SHARDS" "DIRS" ${ARGN})
  if(NOT TAVELIN_TSAN OR NOT TARGET ${S_TARGET})
    return()
  endif()
  if(NOT S_SHARDS)
    set(S_SHARDS 4)
  endif()
  set(files)
  foreach(dir ${S_DIRS})
    if(NOT IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${dir})
      message(FATAL_ERROR "tavelin_add_thread_suites: no folder ${dir} in ${CMAKE_CURRENT_SOURCE_DIR}")
    endif()
    file(GLOB_RECURSE found CONFIGURE_DEPENDS
      ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*_test.cc)
    list(APPEND files ${found})
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${files})
  # CMake's expressions know no word boundary: the character before a
  # macro's name keeps GTEST_TEST( or a helper's MY_TEST( out.
  set(space "[ \t\r\n]*")
  set(name "[A-Za-z_][A-Za-z0-9_]*")
  set(before "(^|[^A-Za-z0-9_])")
  set(patterns)
  foreach(file ${files})
    file(READ ${file} text)
    string(REGEX MATCHALL
      "${before}(TEST|TEST_F|TYPED_TEST|TYPED_TEST_P)${space}\\(${space}${name}${space},"
      cases "${text}")
    foreach(case ${cases})
      string(REGEX REPLACE
        "^[^A-Za-z0-9_]?(TEST|TEST_F|TYPED_TEST|TYPED_TEST_P)${space}\\(${space}(${name})${space},$"
        "\\1;\\2" parts "${case}")
      list(GET parts 0 macro)
      list(GET parts 1 suite)
      if(macro STREQUAL "TYPED_TEST")
        # One suite a type: Suite/0, Suite/1...
        list(APPEND patterns "${suite}/*")
      elseif(NOT macro STREQUAL "TYPED_TEST_P")
        list(APPEND patterns "${suite}.*")
      endif()
    endforeach()
    # Parameterised suites run under their instantiations' names:
    # Prefix/Suite.Case/7, or Prefix/Suite/0.Case for typed ones.
    string(REGEX MATCHALL
      "${before}INSTANTIATE_(TYPED_|)TEST_SUITE_P${space}\\(${space}[A-Za-z0-9_]*${space},${space}${name}${space},"
      instances "${text}")
    foreach(instance ${instances})
      string(REGEX REPLACE
        "^[^A-Za-z0-9_]?INSTANTIATE_(TYPED_|)TEST_SUITE_P${space}\\(${space}([A-Za-z0-9_]*)${space},${space}(${name})${space},$"
        "\\1;\\2;\\3" parts "${instance}")
      list(GET parts 0 typed)
      list(GET parts 1 prefix)
      list(GET parts 2 suite)
      if(prefix)
        set(suite "${prefix}/${suite}")
      endif()
      if(typed)
        list(APPEND patterns "${suite}/*")
      else()
        list(APPEND patterns "${suite}.*")
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES patterns)
  if(NOT patterns)
    message(FATAL_ERROR "tavelin_add_thread_suites: no GoogleTest suites under ${S_DIRS}")
  endif()
  list(JOIN patterns ":" filter)
  # One slot each: they run alone, one a core (.ci/run).
  tavelin_add_gtest_program(NAME ${S_TARGET}_thread_suites TARGET ${S_TARGET}
    WAITING SHARDS ${S_SHARDS} ARGS "--gtest_filter=${filter}")
  set_tests_properties(${TAVELIN_GTEST_TESTS} PROPERTIES LABELS thread-suites)
endfunction()

# tavelin_stretch_test_bounds()
# In a build slower than the AddressSanitizer one (TAVELIN_TEST_TIME_FACTOR
# above 1), every test of the calling directory gets, once the directory is
# read to its end, its CTest time-out (or the test presets' default of
# TAVELIN_TEST_DEFAULT_TIMEOUT seconds when it has none) times the factor,
# and the factor in its environment, from which the test helpers stretch
# their waits (base/threading/test_time_factor.h). The test helpers here
# call it; a directory that adds tests by add_test alone calls it itself.
set(TAVELIN_TEST_DEFAULT_TIMEOUT 300)
function(tavelin_stretch_test_bounds)
  if(TAVELIN_TEST_TIME_FACTOR EQUAL 1)
    return()
  endif()
  get_property(deferred DIRECTORY PROPERTY TAVELIN_TEST_BOUNDS_STRETCHED)
  if(deferred)
    return()
  endif()
  set_property(DIRECTORY PROPERTY TAVELIN_TEST_BOUNDS_STRETCHED ON)
  # At the directory's end: the time-outs its files set after the test
  # was added count too.
  cmake_language(DEFER CALL tavelin_stretch_directory_tests)
endfunction()

function(tavelin_stretch_directory_tests)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(test ${tests})
    get_test_property(${test} TIMEOUT timeout)
    if(NOT timeout)
      set(timeout ${TAVELIN_TEST_DEFAULT_TIMEOUT})
    endif()
    math(EXPR timeout "${timeout} * ${TAVELIN_TEST_TIME_FACTOR}")
    set_tests_properties(${test} PROPERTIES TIMEOUT ${timeout})
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT
      "TAVELIN_TEST_TIME_FACTOR=${TAVELIN_TEST_TIME_FACTOR}")
  endforeach()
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
# sources with the same flags in fewer, larger steps: every C++ target
# compiles its files in batches (a unity build: the standard, GoogleTest and
# GoogleMock code a file includes is expanded once a batch instead of once a
# file), and takes the standard headers (with GoogleTest and GoogleMock for
# the targets that link them) from one of a few precompiled headers built
# once for the build: for libraries or executables (position-independent
# code of either kind), with or without the test headers, with default or
# hidden visibility (the compiler takes a precompiled header only with the
# same choices). The other
# presets build file by file, so a file that leans on what a batch
# neighbour included still fails there. Files whose names or macros clash
# with a neighbour's are listed in cmake/unity_alone.txt and compile alone,
# or in a batch of their own with files they do not clash with.
# tavelin_test_sanitizer_options(target)
# The test programs' own code (cases, fixtures, test peers) is compiled
# without the undefined-behaviour checks of null references and misaligned
# access: they make its compiles a quarter slower, where the address checker
# still stops a null dereference and the libraries under test keep every
# check. The target's precompiled header gets the same choice, as the
# compiler takes one only with the same sanitizers.
# Nor does that code get a section per function and per variable: nearly
# all of it is reached from the cases the program registers, so the
# linker's collection of unused sections found little to drop there, while
# writing the sections took about a fourteenth of each test batch's
# compile. Template and inline copies keep sections of their own (the
# linker merges them by their groups), and the libraries keep theirs.
function(tavelin_test_sanitizer_options target)
  if(TAVELIN_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-sanitize=null,alignment)
  endif()
  target_compile_options(${target} PRIVATE -fno-function-sections
    -fno-data-sections)
endfunction()

# The precompiled header target of `kind` (std or test, then _pic or _pie,
# then _hidden for hidden visibility), made when first asked for.
function(tavelin_precompiled_header_target kind dir)
  if(TARGET tavelin_pch_${kind})
    return()
  endif()
  if(kind MATCHES "_pie")
    add_executable(tavelin_pch_${kind} ${dir}/main.cc)
  else()
    add_library(tavelin_pch_${kind} OBJECT ${dir}/main.cc)
  endif()
  if(kind MATCHES "_hidden")
    set_target_properties(tavelin_pch_${kind} PROPERTIES
      CXX_VISIBILITY_PRESET hidden)
  endif()
  if(kind MATCHES "^test")
    # The same definitions GoogleTest's targets give their users.
    target_link_libraries(tavelin_pch_${kind} PRIVATE GTest::gtest
      GTest::gmock Threads::Threads)
    set(header ${CMAKE_SOURCE_DIR}/cmake/pch/test_pch.h)
    tavelin_test_sanitizer_options(tavelin_pch_${kind})
  else()
    set(header ${CMAKE_SOURCE_DIR}/cmake/pch/std_pch.h)
  endif()
  target_precompile_headers(tavelin_pch_${kind} PRIVATE
    "$<$<COMPILE_LANGUAGE:CXX>:${header}>")
endfunction()

function(tavelin_speed_up_build)
  if(NOT TAVELIN_FAST_BUILD)
    return()
  endif()
  tavelin_collect_targets(targets ${CMAKE_SOURCE_DIR})
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY
    CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/unity_alone.txt)
  file(STRINGS ${CMAKE_SOURCE_DIR}/cmake/unity_alone.txt lines REGEX "^[^#]")
  set(alone)
  foreach(line ${lines})
    if(NOT line MATCHES "^([^ \t]+)([ \t]+([A-Za-z0-9_]+))?[ \t]*$")
      message(FATAL_ERROR "cmake/unity_alone.txt: not a path and a word: '${line}'")
    endif()
    if(CMAKE_MATCH_3)
      # Apart from the ordinary batches, in its group's (tavelin_unity_batches).
      set_source_files_properties(${CMAKE_SOURCE_DIR}/${CMAKE_MATCH_1}
        TARGET_DIRECTORY ${targets} PROPERTIES TAVELIN_UNITY_APART ${CMAKE_MATCH_3})
    else()
      list(APPEND alone ${CMAKE_SOURCE_DIR}/${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(alone)
    set_source_files_properties(${alone} TARGET_DIRECTORY ${targets}
      PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()

  set(dir ${CMAKE_BINARY_DIR}/precompiled)
  file(CONFIGURE OUTPUT ${dir}/main.cc CONTENT "int main() { return 0; }\n")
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
    # Syntax checks (tests/compile_fail) write no object, so no
    # precompiled header either.
    get_target_property(options ${target} COMPILE_OPTIONS)
    if(options AND "-fsyntax-only" IN_LIST options)
      continue()
    endif()
    get_target_property(libs ${target} LINK_LIBRARIES)
    if(libs AND "GTest::gtest" IN_LIST libs)
      set(kind test)
      tavelin_test_sanitizer_options(${target})
    else()
      set(kind std)
    endif()
    if(type STREQUAL "EXECUTABLE")
      string(APPEND kind _pie)
    else()
      string(APPEND kind _pic)
    endif()
    tavelin_unity_batches(${target} "${sources}" ${kind})
    get_target_property(visibility ${target} CXX_VISIBILITY_PRESET)
    if(visibility STREQUAL "hidden")
      string(APPEND kind _hidden)
    endif()
    tavelin_precompiled_header_target(${kind} ${dir})
    target_precompile_headers(${target} REUSE_FROM tavelin_pch_${kind})
  endforeach()
endfunction()

# One more file in the batch being filled (`in_batch` of `batch_size`); a
# full one starts the next (`batch`). A macro: it counts in its caller's
# variables.
macro(_tavelin_count_in_batch)
  math(EXPR in_batch "${in_batch} + 1")
  if(in_batch EQUAL batch_size)
    math(EXPR batch "${batch} + 1")
    set(in_batch 0)
  endif()
endmacro()

# tavelin_unity_batches(<target> <C++ sources> <precompiled header kind>)
# The batches of a target of the fast build. A test program's files share
# larger batches than a library's: each includes the same fixtures and test
# peers, and expands the same GoogleTest and GoogleMock templates, which a
# batch parses and emits once for all its files. A target whose files lean
# on the same large set of the project's headers sets a size of its own
# (the target property TAVELIN_UNITY_BATCH_SIZE): kevda's batches of 64
# take about a fifth less compile time than batches of 8 (its tests' of 32
# a tenth less than batches of 16), as each batch parses those headers and
# emits their inline and template code once. The files come in the order
# of their paths, so a batch takes the files of a few neighbouring folders.
# A batch still compiles each file under its own name (the batch source
# includes it by its path), so diagnostics and line tables name the file. Generated tables repeat
# their own names file after file, so a generated file goes into no batch,
# except that the files generated for one feature from its interface table
# (named after their folder, as generated/recommend/recommend_states.cc)
# share one: each of them was written by another part of the generator,
# and those name their file-local helpers apart. A generated file with the
# source property TAVELIN_UNITY_APART (its generator names its helpers
# after its table) shares the batches of that group.
function(tavelin_unity_batches target sources kind)
  get_target_property(batch_size ${target} TAVELIN_UNITY_BATCH_SIZE)
  if(NOT batch_size)
    if(kind MATCHES "^test")
      set(batch_size 16)
    else()
      set(batch_size 8)
    endif()
  endif()
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(plain)
  set(features)
  set(aparts)
  set(golden_files)
  foreach(source ${sources})
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir}
      OUTPUT_VARIABLE path)
    # A generated file that names its file-local helpers apart says so by
    # the same property as the listed sources.
    get_source_file_property(apart ${path} TARGET_DIRECTORY ${target}
      TAVELIN_UNITY_APART)
    if(apart)
      list(APPEND aparts ${apart})
      list(APPEND apart_files_${apart} ${path})
      continue()
    endif()
    if(NOT path MATCHES "^${CMAKE_BINARY_DIR}/")
      list(APPEND plain ${path})
      continue()
    endif()
    cmake_path(GET path PARENT_PATH folder)
    cmake_path(GET folder FILENAME feature)
    cmake_path(GET folder PARENT_PATH above)
    cmake_path(GET above FILENAME above)
    cmake_path(GET path FILENAME name)
    string(FIND "${name}" "${feature}_" at)
    if(at EQUAL 0 AND above STREQUAL "generated")
      string(MAKE_C_IDENTIFIER "${feature}" id)
      list(APPEND features ${id})
      list(APPEND feature_files_${id} ${path})
    else()
      set_source_files_properties(${path} TARGET_DIRECTORY ${target}
        PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
  list(REMOVE_DUPLICATES features)
  set(grouped_features)
  foreach(id ${features})
    list(LENGTH feature_files_${id} count)
    if(count GREATER 1)
      list(APPEND grouped_features ${id})
    elseif(feature_files_${id} MATCHES "_golden_test\\.cc$")
      # The golden tests of the tables (one a feature) name their cases and
      # fakes after their table, so that a test program's share a batch.
      list(APPEND golden_files ${feature_files_${id}})
    else()
      set_source_files_properties(${feature_files_${id}}
        TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
  list(LENGTH golden_files count)
  if(count GREATER 1)
    list(APPEND aparts generated_golden)
    set(apart_files_generated_golden ${golden_files})
  elseif(golden_files)
    set_source_files_properties(${golden_files}
      TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  list(REMOVE_DUPLICATES aparts)
  if(NOT grouped_features AND NOT aparts)
    set_target_properties(${target} PROPERTIES
      UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch_size})
    return()
  endif()
  # Named groups for the features and for the files kept apart from the
  # ordinary batches (cmake/unity_alone.txt), the latter cut to the batch
  # size; the other files in batches as CMake would cut them, a group each,
  # in their order in the target.
  set_target_properties(${target} PROPERTIES
    UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  foreach(id ${grouped_features})
    set_source_files_properties(${feature_files_${id}}
      TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP feature_${id})
  endforeach()
  foreach(apart ${aparts})
    set(batch 0)
    set(in_batch 0)
    foreach(path ${apart_files_${apart}})
      set_source_files_properties(${path} TARGET_DIRECTORY ${target}
        PROPERTIES UNITY_GROUP apart_${apart}_${batch})
      _tavelin_count_in_batch()
    endforeach()
  endforeach()
  set(batch 0)
  set(in_batch 0)
  foreach(path ${plain})
    get_source_file_property(skip ${path} TARGET_DIRECTORY ${target}
      SKIP_UNITY_BUILD_INCLUSION)
    if(skip)
      continue()
    endif()
    # CMake compiles a file with flags of its own alone and counts it in no
    # batch: so does the cut of a target that has only files kept apart,
    # whose batches stay as CMake cut them. A target with feature groups
    # has always counted them (its batches' files were made to agree on
    # that cut).
    set(own_flags OFF)
    if(grouped_features)
      set(property_list)
    else()
      set(property_list COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS
        INCLUDE_DIRECTORIES)
    endif()
    foreach(property ${property_list})
      get_source_file_property(value ${path} TARGET_DIRECTORY ${target}
        ${property})
      if(value)
        set(own_flags ON)
      endif()
    endforeach()
    if(own_flags)
      continue()
    endif()
    set_source_files_properties(${path} TARGET_DIRECTORY ${target}
      PROPERTIES UNITY_GROUP batch_${batch})
    _tavelin_count_in_batch()
  endforeach()
endfunction()
