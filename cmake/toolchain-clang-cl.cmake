# Cross build of the Windows x86-64 library on Linux: clang in its Microsoft
# mode (clang-cl), lld-link and the LLVM librarian. There is no Windows SDK
# and no Microsoft runtime: the library links only import libraries made at
# build time from .def files (platform/windows).

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

# Debian installs the Microsoft-mode driver and LLVM's Windows tools only in
# LLVM's own folder (clang-cl-NN is the sole name on PATH).
set(_kest_llvm_hints /usr/lib/llvm-14/bin /usr/lib/llvm-15/bin /usr/lib/llvm-16/bin)
find_program(_kest_llvm_config NAMES llvm-config-14 llvm-config)
if(_kest_llvm_config)
  execute_process(COMMAND ${_kest_llvm_config} --bindir
    OUTPUT_VARIABLE _kest_llvm_bindir OUTPUT_STRIP_TRAILING_WHITESPACE)
  list(PREPEND _kest_llvm_hints ${_kest_llvm_bindir})
endif()

foreach(tool clang-cl lld-link llvm-lib llvm-rc llvm-mt llvm-dlltool llvm-readobj llvm-pdbutil)
  string(TOUPPER "KEST_${tool}" var)
  string(REPLACE "-" "_" var "${var}")
  find_program(${var} NAMES ${tool} HINTS ${_kest_llvm_hints} NO_DEFAULT_PATH)
  if(NOT ${var})
    find_program(${var} NAMES ${tool})
  endif()
  if(NOT ${var})
    message(FATAL_ERROR "${tool} not found (looked in ${_kest_llvm_hints} and PATH)")
  endif()
endforeach()

set(CMAKE_C_COMPILER ${KEST_CLANG_CL})
set(CMAKE_CXX_COMPILER ${KEST_CLANG_CL})
set(CMAKE_C_COMPILER_TARGET x86_64-pc-windows-msvc)
set(CMAKE_CXX_COMPILER_TARGET x86_64-pc-windows-msvc)
set(CMAKE_LINKER ${KEST_LLD_LINK})
set(CMAKE_AR ${KEST_LLVM_LIB})
set(CMAKE_RC_COMPILER ${KEST_LLVM_RC})
set(CMAKE_MT ${KEST_LLVM_MT})

# Nothing to link a test program against while CMake checks the compiler.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# No default Windows libraries (user32, gdi32, ...) and no runtime selection:
# every target names what it links.
set(CMAKE_C_STANDARD_LIBRARIES "" CACHE STRING "" FORCE)
set(CMAKE_CXX_STANDARD_LIBRARIES "" CACHE STRING "" FORCE)
set(CMAKE_MSVC_RUNTIME_LIBRARY "")

# Windows programs of the test suite run under Wine through a wrapper that
# tests/windows generates in the build folder (it names the build's own
# Wine prefix).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
