# The locale matcher's tables and their golden test, generated at build time
# from idl/locale/locale_tables.txt. Included from kevda/CMakeLists.txt after
# the kevda targets exist.
set(LOCALE_GEN_DIR ${CMAKE_CURRENT_BINARY_DIR}/generated/locale)
set(LOCALE_TABLES_INPUT ${CMAKE_SOURCE_DIR}/idl/locale/locale_tables.txt)
set(LOCALE_TABLES_TOOL ${CMAKE_SOURCE_DIR}/tools/gen_locale/gen_locale.py)
add_custom_command(
  OUTPUT ${LOCALE_GEN_DIR}/locale_tables.cc ${LOCALE_GEN_DIR}/locale_tables_golden_test.cc
  COMMAND ${Python3_EXECUTABLE} ${LOCALE_TABLES_TOOL}
          --input ${LOCALE_TABLES_INPUT} --out ${LOCALE_GEN_DIR}
  DEPENDS ${LOCALE_TABLES_TOOL} ${LOCALE_TABLES_INPUT}
  COMMENT "Generating the locale tables"
  VERBATIM)
target_sources(kevda_objects PRIVATE ${LOCALE_GEN_DIR}/locale_tables.cc)
if(TARGET kevda_tests)
  target_sources(kevda_tests PRIVATE ${LOCALE_GEN_DIR}/locale_tables_golden_test.cc)
endif()
