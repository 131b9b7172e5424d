# The data-string lists (idl/data_strings): which data strings pages may
# never read or write. Written as a header at configure time, so that the
# shell's page filter and the library's set-data call share one list.
set(TAVELIN_DATA_STRINGS_JSON ${CMAKE_SOURCE_DIR}/idl/data_strings/data_strings.json)
set(TAVELIN_DATA_STRINGS_TOOL ${CMAKE_SOURCE_DIR}/tools/gen_data_strings/gen_data_strings.py)
set(TAVELIN_DATA_STRINGS_INCLUDE ${CMAKE_BINARY_DIR}/generated/data_strings)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${TAVELIN_DATA_STRINGS_JSON} ${TAVELIN_DATA_STRINGS_TOOL})
execute_process(
  COMMAND ${Python3_EXECUTABLE} ${TAVELIN_DATA_STRINGS_TOOL}
          ${TAVELIN_DATA_STRINGS_JSON}
          ${TAVELIN_DATA_STRINGS_INCLUDE}/tavelin/generated/data_strings.h
  RESULT_VARIABLE data_strings_result)
if(NOT data_strings_result EQUAL 0)
  message(FATAL_ERROR "idl/data_strings/data_strings.json: see above")
endif()
add_library(tavelin_data_strings INTERFACE)
target_include_directories(tavelin_data_strings INTERFACE
  ${TAVELIN_DATA_STRINGS_INCLUDE})

if(TAVELIN_TESTS)
  # Every data string the sources name has a decision on the lists.
  add_test(NAME DataStringsListed
    COMMAND ${Python3_EXECUTABLE} ${TAVELIN_DATA_STRINGS_TOOL} --check
            ${TAVELIN_DATA_STRINGS_JSON} ${CMAKE_SOURCE_DIR})
endif()

# The page-type model list travels with the data-string lists: both decide
# what the shell's page filter lets through.
include(${CMAKE_CURRENT_LIST_DIR}/PageTypeModels.cmake)
target_link_libraries(tavelin_data_strings INTERFACE tavelin_page_type_models)
