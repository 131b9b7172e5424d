# Generates the C++ code of the audio/video frame protocol
# (vosket_tavelin.proto) with the system's protoc at build time, for the full
# runtime, into KEVDA_PROTO_GEN_DIR; the header is reached as
# "kevda/av/protocol/vosket_tavelin.pb.h". Included from kevda/CMakeLists.txt
# after directed_proto.cmake, which sets KEVDA_PROTO_GEN_DIR.
#
# The code is the object library kevda_av_protocol. Its objects go into
# libkevda.so alone: a second copy in a program would register the schema
# with the protobuf runtime twice, which aborts at load. Whoever links kevda
# gets the generated header's include directory and the runtime, not the
# objects.
set(_vosket_dir ${CMAKE_CURRENT_LIST_DIR})
set(_vosket_out ${KEVDA_PROTO_GEN_DIR}/kevda/av/protocol)
add_custom_command(
  OUTPUT ${_vosket_out}/vosket_tavelin.pb.cc ${_vosket_out}/vosket_tavelin.pb.h
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_vosket_out}
  COMMAND protobuf::protoc --cpp_out=${_vosket_out} -I ${_vosket_dir}
          ${_vosket_dir}/vosket_tavelin.proto
  DEPENDS ${_vosket_dir}/vosket_tavelin.proto protobuf::protoc
  COMMENT "Generating vosket_tavelin.pb.cc"
  VERBATIM)

add_library(kevda_av_protocol OBJECT ${_vosket_out}/vosket_tavelin.pb.cc)
# Generated code is not ours to keep free of warnings.
target_compile_options(kevda_av_protocol PRIVATE -w)
target_include_directories(kevda_av_protocol SYSTEM PUBLIC ${KEVDA_PROTO_GEN_DIR})
target_link_libraries(kevda_av_protocol PUBLIC protobuf::libprotobuf)
# Both copies of the library link the objects (kevda_library in
# kevda/CMakeLists.txt); the code and the users of kevda see the header.
target_include_directories(kevda_headers SYSTEM INTERFACE ${KEVDA_PROTO_GEN_DIR})
target_link_libraries(kevda_headers INTERFACE protobuf::libprotobuf)
add_dependencies(kevda_objects kevda_av_protocol)

# The schema's tests also decode the frames with the real protoc.
if(TARGET kevda_tests)
  set_property(SOURCE ${_vosket_dir}/vosket_tavelin_test.cc APPEND PROPERTY
    COMPILE_DEFINITIONS "KEVDA_TEST_PROTOC=\"$<TARGET_FILE:protobuf::protoc>\"")
endif()
