# tavelin_embed_resources(TARGET <target> FILES <file>... [NAMES <name>...])
#
# Embeds files in <target> at build time: a generated source holds their bytes
# and registers each one as an application resource, under the name at the same
# position in NAMES or, without NAMES, under its file name. The library reads
# them with util::file::FindAppRes, GetAppResFileLength and
# ReadAppResFileContent, so <target> must link ostrel_base. Call this in the
# CMakeLists.txt that creates <target>: the generating rule belongs to that
# directory. Relative FILES are taken from the current source directory.
function(tavelin_embed_resources)
  cmake_parse_arguments(E "" "TARGET" "FILES;NAMES" ${ARGN})
  if(NOT E_TARGET OR NOT E_FILES)
    message(FATAL_ERROR "tavelin_embed_resources: TARGET and FILES are required")
  endif()
  list(LENGTH E_FILES file_count)
  if(E_NAMES)
    list(LENGTH E_NAMES name_count)
    if(NOT name_count EQUAL file_count)
      message(FATAL_ERROR "tavelin_embed_resources: NAMES must match FILES one to one")
    endif()
  endif()

  set(script ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../tools/embed/embed_resources.py)
  set(pairs)
  set(inputs)
  math(EXPR last "${file_count} - 1")
  foreach(i RANGE ${last})
    list(GET E_FILES ${i} file)
    get_filename_component(file ${file} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    if(E_NAMES)
      list(GET E_NAMES ${i} name)
    else()
      get_filename_component(name ${file} NAME)
    endif()
    list(APPEND pairs ${name} ${file})
    list(APPEND inputs ${file})
  endforeach()

  # One generated source per call, so a target may embed in several calls.
  get_property(count TARGET ${E_TARGET} PROPERTY TAVELIN_EMBED_COUNT)
  if(NOT count)
    set(count 0)
  endif()
  math(EXPR next "${count} + 1")
  set_property(TARGET ${E_TARGET} PROPERTY TAVELIN_EMBED_COUNT ${next})

  set(output ${CMAKE_CURRENT_BINARY_DIR}/${E_TARGET}_embedded_${count}.cc)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${Python3_EXECUTABLE} ${script} --output ${output} ${pairs}
    DEPENDS ${script} ${inputs}
    COMMENT "Embedding resources in ${E_TARGET}"
    VERBATIM)
  target_sources(${E_TARGET} PRIVATE ${output})
endfunction()
