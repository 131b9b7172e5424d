# Generates the long connection's schemas with the system's protoc at build
# time: C++ into KEVDA_PROTO_GEN_DIR (compiled into kevda, each header reached
# by its source path, as "kevda/signal/pb/proto/conn_common.pb.h"), and Python
# modules into KEVDA_PROTO_PY_DIR for the test peer. Included from
# kevda/CMakeLists.txt after directed_proto.cmake.
set(KEVDA_PROTO_PY_DIR ${CMAKE_CURRENT_BINARY_DIR}/proto_py)

# kevda_generate_proto(<source dir relative to kevda> <file.proto>...)
# The files of one call import each other by bare name.
function(kevda_generate_proto rel_dir)
  set(src_dir ${CMAKE_CURRENT_SOURCE_DIR}/${rel_dir})
  set(cpp_out ${KEVDA_PROTO_GEN_DIR}/kevda/${rel_dir})
  foreach(proto ${ARGN})
    get_filename_component(stem ${proto} NAME_WE)
    set(outputs ${cpp_out}/${stem}.pb.cc ${cpp_out}/${stem}.pb.h
                ${KEVDA_PROTO_PY_DIR}/${stem}_pb2.py)
    set(deps)
    foreach(other ${ARGN})
      list(APPEND deps ${src_dir}/${other})
    endforeach()
    add_custom_command(
      OUTPUT ${outputs}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${cpp_out} ${KEVDA_PROTO_PY_DIR}
      COMMAND protobuf::protoc --cpp_out=${cpp_out}
              --python_out=${KEVDA_PROTO_PY_DIR} -I ${src_dir}
              ${src_dir}/${proto}
      DEPENDS ${deps} protobuf::protoc
      COMMENT "Generating ${stem}.pb.cc and ${stem}_pb2.py"
      VERBATIM)
    target_sources(kevda_objects PRIVATE ${cpp_out}/${stem}.pb.cc)
    # Generated code is not ours to keep free of warnings.
    set_source_files_properties(${cpp_out}/${stem}.pb.cc PROPERTIES
      COMPILE_OPTIONS "-w")
  endforeach()
endfunction()

kevda_generate_proto(signal/pb/proto conn_common.proto)
kevda_generate_proto(protocol/project project_update.proto)
kevda_generate_proto(protocol/user_assets common.proto get_user_tts_tones.proto)
