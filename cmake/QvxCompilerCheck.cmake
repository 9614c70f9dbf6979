# Included before project(): a machine without a C++20 compiler stops the
# build here, at once, with what to install, rather than after CMake's own
# compiler tests and their "not able to compile a simple test program".
#
# The compiler is the one CMake would take (CMAKE_CXX_COMPILER, else the CXX
# environment variable, else c++, g++ or clang++ on PATH); it must compile a
# file that uses what the sources use (C++20 with <coroutine> and <concepts>)
# with the standard flag alone. A compiler that passed is not asked again.
set(_qvx_need
  # (one unwrapped line: CMake keeps a message line that starts with a space)
  " quillavex_core is built from C++20 sources and needs a C++20 compiler: GCC 11 or newer, or Clang 14 or newer. On Debian or Ubuntu: apt-get install g++")

if(DEFINED CMAKE_CXX_COMPILER AND NOT "${CMAKE_CXX_COMPILER}" STREQUAL "")
  set(_qvx_cxx_line "${CMAKE_CXX_COMPILER}")
elseif(NOT "$ENV{CXX}" STREQUAL "")
  set(_qvx_cxx_line "$ENV{CXX}")
else()
  set(_qvx_cxx_line "")
endif()
if(_qvx_cxx_line)
  # CXX may carry flags ("g++ -m64"): the first word is the program.
  separate_arguments(_qvx_cxx_args UNIX_COMMAND "${_qvx_cxx_line}")
  list(POP_FRONT _qvx_cxx_args _qvx_cxx_name)
  find_program(QVX_CXX_PROGRAM NAMES "${_qvx_cxx_name}" NO_CACHE)
  set(_qvx_looked "${_qvx_cxx_name}")
else()
  set(_qvx_cxx_args "")
  find_program(QVX_CXX_PROGRAM NAMES c++ g++ clang++ NO_CACHE)
  set(_qvx_looked "c++, g++ or clang++ on PATH")
endif()

if(NOT QVX_CXX_PROGRAM)
  message(FATAL_ERROR "No C++ compiler found (looked for ${_qvx_looked}).\n${_qvx_need}")
endif()

if(NOT QVX_CXX20_COMPILER STREQUAL "${QVX_CXX_PROGRAM};${_qvx_cxx_args}")
  set(_qvx_probe "${CMAKE_BINARY_DIR}/CMakeFiles/qvx_cxx20_probe.cpp")
  file(WRITE "${_qvx_probe}" [=[
#if __cplusplus < 202002L
#error "not C++20"
#endif
#include <concepts>
#include <coroutine>
int main() { return std::same_as<int, int> ? 0 : 1; }
]=])
  execute_process(
    COMMAND "${QVX_CXX_PROGRAM}" ${_qvx_cxx_args} -std=c++20 -fsyntax-only "${_qvx_probe}"
    RESULT_VARIABLE _qvx_rc OUTPUT_VARIABLE _qvx_out ERROR_VARIABLE _qvx_out)
  if(NOT _qvx_rc EQUAL 0)
    string(STRIP "${_qvx_out}" _qvx_out)
    if(_qvx_out STREQUAL "")
      set(_qvx_out "(it exited with status ${_qvx_rc})")
    endif()
    message(FATAL_ERROR
      "The C++ compiler ${QVX_CXX_PROGRAM} cannot compile C++20 (<coroutine>, <concepts>):\n"
      "${_qvx_out}\n\n${_qvx_need}")
  endif()
  set(QVX_CXX20_COMPILER "${QVX_CXX_PROGRAM};${_qvx_cxx_args}" CACHE INTERNAL "C++20 compiler already checked")
endif()
