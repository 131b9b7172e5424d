# The accessors and verifier of the resources file, generated at build time
# from resources.fbs. Included from kevda/CMakeLists.txt after the kevda
# targets exist. Only .cc files include the generated header.
find_program(FLATC_EXECUTABLE flatc REQUIRED)
set(RESOURCES_GEN_DIR ${CMAKE_CURRENT_BINARY_DIR}/generated/resources)
set(RESOURCES_SCHEMA ${CMAKE_CURRENT_SOURCE_DIR}/framework/mvvm/resources/resources.fbs)
set(RESOURCES_GENERATED_HEADER ${RESOURCES_GEN_DIR}/resources_generated.h)
add_custom_command(
  OUTPUT ${RESOURCES_GENERATED_HEADER}
  COMMAND ${FLATC_EXECUTABLE} --cpp -o ${RESOURCES_GEN_DIR} ${RESOURCES_SCHEMA}
  DEPENDS ${RESOURCES_SCHEMA}
  COMMENT "Generating the resources file accessors"
  VERBATIM)
target_sources(kevda_objects PRIVATE ${RESOURCES_GENERATED_HEADER})
target_include_directories(kevda_objects PRIVATE ${RESOURCES_GEN_DIR})
if(TARGET kevda_tests)
  target_sources(kevda_tests PRIVATE ${RESOURCES_GENERATED_HEADER})
  target_include_directories(kevda_tests PRIVATE ${RESOURCES_GEN_DIR})
  target_compile_definitions(kevda_tests PRIVATE
    TAVELIN_FLATC="${FLATC_EXECUTABLE}"
    TAVELIN_RESOURCES_SCHEMA="${RESOURCES_SCHEMA}")
endif()
