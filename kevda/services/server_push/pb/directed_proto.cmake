# Generates the C++ code of directed.proto with the system's protoc at build
# time, into the build tree, and compiles it into kevda. Included from
# kevda/CMakeLists.txt; the generated header is reached as
# "kevda/services/server_push/pb/directed.pb.h" from the include
# directory KEVDA_PROTO_GEN_DIR.
find_package(Protobuf REQUIRED)

set(KEVDA_PROTO_GEN_DIR ${CMAKE_CURRENT_BINARY_DIR}/proto_gen)
set(_directed_dir ${CMAKE_CURRENT_LIST_DIR})
set(_directed_out ${KEVDA_PROTO_GEN_DIR}/kevda/services/server_push/pb)
add_custom_command(
  OUTPUT ${_directed_out}/directed.pb.cc ${_directed_out}/directed.pb.h
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_directed_out}
  COMMAND protobuf::protoc --cpp_out=${_directed_out} -I ${_directed_dir}
          ${_directed_dir}/directed.proto
  DEPENDS ${_directed_dir}/directed.proto protobuf::protoc
  COMMENT "Generating directed.pb.cc"
  VERBATIM)

target_sources(kevda_objects PRIVATE ${_directed_out}/directed.pb.cc)
# Generated code is not ours to keep free of warnings.
set_source_files_properties(${_directed_out}/directed.pb.cc PROPERTIES COMPILE_OPTIONS "-w")
target_include_directories(kevda_objects SYSTEM PRIVATE ${KEVDA_PROTO_GEN_DIR})
target_link_libraries(kevda_objects PRIVATE protobuf::libprotobuf)

# The tests build their push fixtures with the generated message that kevda
# carries.
if(TARGET kevda_tests)
  target_include_directories(kevda_tests SYSTEM PRIVATE ${KEVDA_PROTO_GEN_DIR})
  target_link_libraries(kevda_tests PRIVATE protobuf::libprotobuf)
  add_dependencies(kevda_tests kevda)
endif()
