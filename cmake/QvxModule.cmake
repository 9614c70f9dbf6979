# qvx_module(<dotted.name> <source> [<source>...])
# Declares one extension module. Its target is the dotted name with dots
# replaced by underscores; the module lands at the dotted path, in the source
# tree (QVX_INPLACE) or in the wheel.
#
# A module whose first source does not exist yet is skipped, so the list of
# modules can be laid out ahead of their sources.
function(qvx_module dotted)
  list(GET ARGN 0 first_source)
  if(NOT EXISTS "${PROJECT_SOURCE_DIR}/${first_source}")
    return()
  endif()
  string(REPLACE "." "_" target "${dotted}")
  string(REPLACE "." ";" parts "${dotted}")
  list(POP_BACK parts leaf)
  string(REPLACE ";" "/" subdir "${parts}")
  if(subdir STREQUAL "")
    # A top-level module (test probes) lands beside its source.
    get_filename_component(subdir "${first_source}" DIRECTORY)
  endif()
  pybind11_add_module(${target} MODULE NO_EXTRAS ${ARGN})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME "${leaf}")
  target_link_libraries(${target} PRIVATE qvx_support)
  # The target's flags and definitions stay those of the support library, so
  # its precompiled header is valid here: no <target>_EXPORTS, and the module
  # name is a definition of the module's own sources.
  set_target_properties(${target} PROPERTIES
    DEFINE_SYMBOL ""
    PRECOMPILE_HEADERS_REUSE_FROM qvx_support)
  set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_DEFINITIONS QVX_MODULE_NAME=${leaf})
  if(QVX_INPLACE)
    set_target_properties(${target} PROPERTIES
      LIBRARY_OUTPUT_DIRECTORY "${PROJECT_SOURCE_DIR}/${subdir}")
  else()
    install(TARGETS ${target} LIBRARY DESTINATION "${subdir}")
  endif()
endfunction()

# qvx_protocol(<path/to/file.proto>)
# Generates <name>_pb2.py and <name>_pb2_grpc.py beside the definition (in
# place) or into the wheel, with the repository root as the include path.
function(qvx_protocol proto)
  get_filename_component(dir "${proto}" DIRECTORY)
  get_filename_component(stem "${proto}" NAME_WE)
  if(QVX_INPLACE)
    set(out_root "${PROJECT_SOURCE_DIR}")
  else()
    set(out_root "${PROJECT_BINARY_DIR}/generated")
  endif()
  set(outputs "${out_root}/${dir}/${stem}_pb2.py" "${out_root}/${dir}/${stem}_pb2_grpc.py")
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} -E make_directory "${out_root}/${dir}"
    COMMAND "${Python_EXECUTABLE}" -m grpc_tools.protoc -I "${PROJECT_SOURCE_DIR}"
            --python_out "${out_root}" --grpc_python_out "${out_root}"
            "${PROJECT_SOURCE_DIR}/${proto}"
    DEPENDS "${PROJECT_SOURCE_DIR}/${proto}"
    COMMENT "Generating protocol modules from ${proto}")
  add_custom_target(qvx_protocol_${stem} ALL DEPENDS ${outputs})
  if(NOT QVX_INPLACE)
    install(FILES ${outputs} DESTINATION "${dir}")
  endif()
endfunction()
