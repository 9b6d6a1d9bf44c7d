# kest_runtime: what the library takes from the system beneath every layer.
# On Linux that is the C library, linked anyway. The Windows build has no SDK
# and no Microsoft runtime: import libraries for the only two system DLLs the
# library calls (kernel32 and msvcrt), made from the .def files in
# platform/windows, and declarations of the few C runtime functions it uses.
add_library(kest_runtime INTERFACE)
if(WIN32)
  if(NOT KEST_LLVM_DLLTOOL)
    find_program(KEST_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 REQUIRED)
  endif()
  set(kest_def_dir ${PROJECT_SOURCE_DIR}/platform/windows)
  set(kest_import_libs)
  foreach(dll kernel32 msvcrt)
    set(lib ${PROJECT_BINARY_DIR}/runtime/kest_${dll}.lib)
    add_custom_command(OUTPUT ${lib}
      COMMAND ${KEST_LLVM_DLLTOOL} -m i386:x86-64 -d ${kest_def_dir}/${dll}.def -l ${lib}
      DEPENDS ${kest_def_dir}/${dll}.def
      COMMENT "Import library for ${dll}.dll"
      VERBATIM)
    list(APPEND kest_import_libs ${lib})
  endforeach()
  add_custom_target(kest_import_libs DEPENDS ${kest_import_libs})
  add_dependencies(kest_runtime kest_import_libs)
  target_link_libraries(kest_runtime INTERFACE ${kest_import_libs})
  target_include_directories(kest_runtime SYSTEM INTERFACE ${kest_def_dir}/crt)
  # The stack cookie and the guard's pointers, for every Windows program that
  # links the library's layers (built with /GS and /guard:cf). Compiled
  # without cookies itself: its code runs before the cookie has its value.
  add_library(kest_win32_security STATIC ${kest_def_dir}/kest_win32_security.cpp)
  kest_library_flags(kest_win32_security)
  target_compile_options(kest_win32_security PRIVATE /GS-)
  target_link_libraries(kest_runtime INTERFACE kest_win32_security)
  # The name the Windows suite links its programs with.
  add_library(kest_win32_imports ALIAS kest_runtime)
endif()
