# Runs tools/gen_models over idl/models at build time. The generated headers
# are reached as "quenmark/generated/..." through an include folder in
# the build tree; nothing generated is committed.
set(MODELS_IDL_DIR ${CMAKE_SOURCE_DIR}/idl/models)
set(MODELS_TOOL ${CMAKE_SOURCE_DIR}/tools/gen_models/gen_models.py)
set(MODELS_STAGES ${TAVELIN_GEN_MODELS_STAGES})
set(MODELS_ADAPTERS_TOOL ${CMAKE_SOURCE_DIR}/tools/gen_models/gen_adapters.py)
set(MODELS_BIZ_METHODS_TOOL ${CMAKE_SOURCE_DIR}/tools/gen_models/gen_biz_methods.py
  ${CMAKE_SOURCE_DIR}/tools/gen_models/gen_biz_dispatch.py
  ${CMAKE_SOURCE_DIR}/tools/gen_models/cpp_words.py)
set(MODELS_INCLUDE_DIR ${CMAKE_CURRENT_BINARY_DIR}/generated_include)
set(MODELS_GEN_DIR ${MODELS_INCLUDE_DIR}/quenmark/generated)

file(GLOB MODELS_TABLES CONFIGURE_DEPENDS ${MODELS_IDL_DIR}/*.json
  ${MODELS_IDL_DIR}/interface_ids/*.json ${MODELS_IDL_DIR}/biz_model_methods/*.json)
execute_process(
  COMMAND ${Python3_EXECUTABLE} ${MODELS_TOOL} --idl ${MODELS_IDL_DIR} --out ${MODELS_GEN_DIR} --list
  OUTPUT_VARIABLE MODELS_OUTPUT_LIST
  ERROR_VARIABLE MODELS_LIST_ERROR
  RESULT_VARIABLE MODELS_LIST_RESULT)
if(NOT MODELS_LIST_RESULT EQUAL 0)
  message(FATAL_ERROR "The model tables do not check out:\n${MODELS_LIST_ERROR}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${MODELS_TOOL} ${MODELS_STAGES} ${MODELS_ADAPTERS_TOOL}
  ${MODELS_BIZ_METHODS_TOOL})
string(REPLACE "\n" ";" MODELS_OUTPUT_LIST "${MODELS_OUTPUT_LIST}")

set(MODELS_OUTPUTS)
set(MODELS_SOURCES)
set(MODELS_TESTS)
foreach(rel ${MODELS_OUTPUT_LIST})
  if(rel STREQUAL "")
    continue()
  endif()
  set(file ${MODELS_GEN_DIR}/${rel})
  list(APPEND MODELS_OUTPUTS ${file})
  if(rel MATCHES "_test\\.cc$")
    list(APPEND MODELS_TESTS ${file})
  elseif(rel MATCHES "\\.cc$")
    list(APPEND MODELS_SOURCES ${file})
  endif()
endforeach()

add_custom_command(
  OUTPUT ${MODELS_OUTPUTS}
  COMMAND ${Python3_EXECUTABLE} ${MODELS_TOOL} --idl ${MODELS_IDL_DIR} --out ${MODELS_GEN_DIR}
  DEPENDS ${MODELS_TOOL} ${MODELS_STAGES} ${MODELS_ADAPTERS_TOOL} ${MODELS_BIZ_METHODS_TOOL} ${MODELS_TABLES}
  COMMENT "Generating the model code from idl/models"
  VERBATIM)
target_sources(quenmark_objects PRIVATE ${MODELS_SOURCES})
# The business models' dispatch bases keep their file-local helpers in a
# namespace named after their model, so they share batches with each other
# (tavelin_unity_batches) instead of parsing the model headers one compile
# each.
set(MODELS_DISPATCH_SOURCES ${MODELS_SOURCES})
list(FILTER MODELS_DISPATCH_SOURCES INCLUDE REGEX "/biz_models/[a-z0-9_]+_biz_model_base\\.cc$")
set_source_files_properties(${MODELS_DISPATCH_SOURCES} PROPERTIES
  TAVELIN_UNITY_APART generated_biz_models)
target_include_directories(quenmark_objects PUBLIC ${MODELS_INCLUDE_DIR})
if(TARGET quenmark_tests)
  target_sources(quenmark_tests PRIVATE ${MODELS_TESTS})
endif()

# The generator's dispatch test table (tools/gen_models/testdata/dispatch):
# its model base is compiled into quenmark_tests, which drives it through a
# model of the test's own; the shared dispatch support comes from quenmark.
if(TARGET quenmark_tests)
  set(DISPATCH_TEST_IDL_DIR ${CMAKE_SOURCE_DIR}/tools/gen_models/testdata/dispatch)
  set(DISPATCH_TEST_INCLUDE_DIR ${CMAKE_CURRENT_BINARY_DIR}/dispatch_test_include)
  set(DISPATCH_TEST_GEN_DIR ${DISPATCH_TEST_INCLUDE_DIR}/quenmark/generated)
  set(DISPATCH_TEST_BASE ${DISPATCH_TEST_GEN_DIR}/biz_models/probe_biz_model_base)
  # Generated apart and only the base copied over: the table's registry
  # outputs must not stand in for quenmark's own.
  set(DISPATCH_TEST_SCRATCH ${CMAKE_CURRENT_BINARY_DIR}/dispatch_test_scratch)
  add_custom_command(
    OUTPUT ${DISPATCH_TEST_BASE}.h ${DISPATCH_TEST_BASE}.cc
    COMMAND ${Python3_EXECUTABLE} ${MODELS_TOOL} --idl ${DISPATCH_TEST_IDL_DIR}
      --out ${DISPATCH_TEST_SCRATCH}
    COMMAND ${CMAKE_COMMAND} -E copy
      ${DISPATCH_TEST_SCRATCH}/biz_models/probe_biz_model_base.h
      ${DISPATCH_TEST_SCRATCH}/biz_models/probe_biz_model_base.cc
      ${DISPATCH_TEST_GEN_DIR}/biz_models/
    DEPENDS ${MODELS_TOOL} ${MODELS_STAGES} ${MODELS_BIZ_METHODS_TOOL} ${DISPATCH_TEST_IDL_DIR}/registry.json
      ${DISPATCH_TEST_IDL_DIR}/biz_model_methods/kProbe.json
    COMMENT "Generating the dispatch of the generator's test table"
    VERBATIM)
  target_sources(quenmark_tests PRIVATE ${DISPATCH_TEST_BASE}.cc)
  target_include_directories(quenmark_tests AFTER PRIVATE ${DISPATCH_TEST_INCLUDE_DIR})
endif()
