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
  set_property(GLOBAL APPEND PROPERTY QVX_MODULES "${dotted}")
  set_property(GLOBAL PROPERTY "QVX_SOURCES_${dotted}" ${ARGN})
  set_property(GLOBAL PROPERTY "QVX_TARGET_${dotted}" ${target})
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
  # The generated code must import beside every grpcio and protobuf the
  # package's runtime ranges admit: checked once per grpcio-tools.
  execute_process(COMMAND "${Python_EXECUTABLE}" -c "import importlib.metadata as m; print(m.version('grpcio-tools'))"
                  OUTPUT_VARIABLE tools OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  file(SHA256 "${PROJECT_SOURCE_DIR}/pyproject.toml" ranges)
  if(NOT QVX_GENERATED_CHECKED STREQUAL "${tools};${ranges}")
    execute_process(
      COMMAND "${Python_EXECUTABLE}" "${PROJECT_SOURCE_DIR}/cmake/check_generated.py"
              "${PROJECT_SOURCE_DIR}/pyproject.toml" "${PROJECT_SOURCE_DIR}/${proto}" "${PROJECT_SOURCE_DIR}"
      RESULT_VARIABLE rc ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${err}")
    endif()
    set(QVX_GENERATED_CHECKED "${tools};${ranges}" CACHE INTERNAL "grpcio-tools whose generated code was checked")
  endif()
  # Generated again when another grpcio-tools is installed: the code it
  # generates names its own version (file(CONFIGURE) leaves the stamp alone
  # while the version stays).
  set(tools_stamp "${PROJECT_BINARY_DIR}/grpcio-tools-version.txt")
  file(CONFIGURE OUTPUT "${tools_stamp}" CONTENT "${tools}\n")
  # In place, the generated code is shared by the build directories of every
  # interpreter, which may have different grpcio-tools (Python 3.9's is
  # older): code another one generated is made again by this build.
  set(grpc_out "${out_root}/${dir}/${stem}_pb2_grpc.py")
  if(QVX_INPLACE AND EXISTS "${grpc_out}")
    file(STRINGS "${grpc_out}" made_by REGEX "^GRPC_GENERATED_VERSION = " LIMIT_COUNT 1)
    if(NOT made_by STREQUAL "GRPC_GENERATED_VERSION = '${tools}'")
      file(REMOVE ${outputs})
    endif()
  endif()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} -E make_directory "${out_root}/${dir}"
    COMMAND "${Python_EXECUTABLE}" -m grpc_tools.protoc -I "${PROJECT_SOURCE_DIR}"
            --python_out "${out_root}" --grpc_python_out "${out_root}"
            "${PROJECT_SOURCE_DIR}/${proto}"
    DEPENDS "${PROJECT_SOURCE_DIR}/${proto}" "${tools_stamp}"
    COMMENT "Generating protocol modules from ${proto}")
  add_custom_target(qvx_protocol_${stem} ALL DEPENDS ${outputs})
  string(REPLACE "/" "." package "${dir}")
  set_property(GLOBAL APPEND PROPERTY QVX_PROTOCOL_TARGETS qvx_protocol_${stem})
  set_property(GLOBAL PROPERTY "QVX_TARGET_${package}.${stem}_pb2" qvx_protocol_${stem})
  set_property(GLOBAL PROPERTY "QVX_TARGET_${package}.${stem}_pb2_grpc" qvx_protocol_${stem})
  if(NOT QVX_INPLACE)
    install(FILES ${outputs} DESTINATION "${dir}")
  endif()
endfunction()

# qvx_module_imports()
# Called once every module is declared. For each module target T it adds the
# target T_with_imports, which builds T and every module that T imports or
# calls into, directly or through those, so that one target is enough for the
# developer loop (scripts/dev-build builds T_with_imports when asked for T):
# - the package's other modules its sources name ("quillavex_core.x.y", and
#   "quillavex_core.x.y.attr" as the module x.y; a package's name as the
#   modules its __init__.py names), since a module imports them by name;
# - the logger module when its sources call module_logger(), which imports it;
# - the protocol modules, which the support library imports by name.
# Modules name each other both ways (imports at call time), so these are
# targets of their own rather than dependencies of T. The names are read when
# CMake configures (scripts/dev-build configures on every run). The module
# targets are listed in qvx_module_targets.txt of the build directory.
function(qvx_module_imports)
  get_property(modules GLOBAL PROPERTY QVX_MODULES)
  get_property(protocols GLOBAL PROPERTY QVX_PROTOCOL_TARGETS)
  set(targets "")
  foreach(dotted IN LISTS modules)
    if(NOT dotted MATCHES "^quillavex_core\\.")
      continue()   # test probes stand alone
    endif()
    get_property(target GLOBAL PROPERTY "QVX_TARGET_${dotted}")
    get_property(sources GLOBAL PROPERTY "QVX_SOURCES_${dotted}")
    set(names "")
    foreach(source IN LISTS sources)
      file(READ "${PROJECT_SOURCE_DIR}/${source}" text)
      string(REGEX MATCHALL "\"quillavex_core(\\.[A-Za-z0-9_]+)+\"" found "${text}")
      list(APPEND names ${found})
      if(text MATCHES "module_logger\\(")
        list(APPEND names "quillavex_core.utils.logger")
      endif()
    endforeach()
    list(TRANSFORM names REPLACE "\"" "")
    set(deps ${protocols})
    foreach(name IN LISTS names)
      _qvx_import_targets("${name}" found)
      list(APPEND deps ${found})
    endforeach()
    list(REMOVE_DUPLICATES deps)
    set_property(GLOBAL PROPERTY "QVX_IMPORTS_${target}" ${deps})
    list(APPEND targets ${target})
  endforeach()
  foreach(target IN LISTS targets)
    set(closure ${target})
    get_property(queue GLOBAL PROPERTY "QVX_IMPORTS_${target}")
    while(queue)
      list(POP_FRONT queue next)
      if(next IN_LIST closure)
        continue()
      endif()
      list(APPEND closure ${next})
      get_property(more GLOBAL PROPERTY "QVX_IMPORTS_${next}")
      list(APPEND queue ${more})
    endwhile()
    add_custom_target(${target}_with_imports)
    add_dependencies(${target}_with_imports ${closure})
  endforeach()
  list(JOIN targets "\n" listing)
  file(WRITE "${PROJECT_BINARY_DIR}/qvx_module_targets.txt" "${listing}\n")
endfunction()

# The targets that make the dotted name importable: the longest prefix of it
# that is a module or protocol target, or for a package's own name the targets
# of the names its __init__.py holds.
function(_qvx_import_targets name out)
  set(prefix "${name}")
  while(prefix MATCHES "\\.")
    get_property(target GLOBAL PROPERTY "QVX_TARGET_${prefix}")
    if(target)
      set(${out} ${target} PARENT_SCOPE)
      return()
    endif()
    string(REPLACE "." "/" path "${prefix}")
    set(init "${PROJECT_SOURCE_DIR}/${path}/__init__.py")
    if(prefix STREQUAL name AND EXISTS "${init}")
      file(READ "${init}" text)
      string(REGEX MATCHALL "quillavex_core(\\.[A-Za-z0-9_]+)+" inner "${text}")
      set(targets "")
      foreach(inner_name IN LISTS inner)
        get_property(target GLOBAL PROPERTY "QVX_TARGET_${inner_name}")
        if(target)
          list(APPEND targets ${target})
        endif()
      endforeach()
      set(${out} ${targets} PARENT_SCOPE)
      return()
    endif()
    string(REGEX REPLACE "\\.[^.]*$" "" prefix "${prefix}")
  endwhile()
  set(${out} "" PARENT_SCOPE)
endfunction()
