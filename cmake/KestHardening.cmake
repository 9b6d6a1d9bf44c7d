# Hardening of the binaries, as distributions and Windows vendors check them.
#
# KEST_HARDENING names the protections to build with: "all" (the default),
# "none", or a list of the features below, so that the cost of each one can be
# measured on its own (docs/packaging.md).
#
#   Linux (the hardening features of Debian's dpkg-buildflags):
#     stack-protector  -fstack-protector-strong
#     fortify          -D_FORTIFY_SOURCE=2 (optimised configurations only:
#                      glibc's checked functions need the optimiser's
#                      object sizes and warn without it)
#     stack-clash      -fstack-clash-protection
#     cf-protection    -fcf-protection (CET: end-branch markers and the
#                      shadow-stack property note, -Wl,-z,shstk) on
#                      x86-64, -mbranch-protection=standard on ARM64
#     format           -Wformat -Werror=format-security
#     relro            -Wl,-z,relro -Wl,-z,now (full RELRO: the whole GOT
#                      read-only after start-up) and position-independent
#                      executables
#   Windows (what a vendor's binary analyser checks; ASLR, high-entropy VA and
#   NX are lld-link's defaults and always on):
#     gs               /GS stack cookies, against the library's own cookie
#                      and check routine (platform/windows/kest_win32_security.cpp)
#     guard-cf         /guard:cf Control Flow Guard, with the load
#                      configuration the DLL supplies itself (front/dll_load_config.cpp)
#     cet              /CETCOMPAT, compatible with CET shadow stacks
#
# Sanitizer builds take none by default: the sanitizers replace the checked
# functions and protections these add.

set(kest_hardening_linux stack-protector fortify stack-clash cf-protection format relro)
set(kest_hardening_windows gs guard-cf cet)

if(CMAKE_C_FLAGS MATCHES "-fsanitize" OR CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  set(kest_hardening_default none)
else()
  set(kest_hardening_default all)
endif()
set(KEST_HARDENING ${kest_hardening_default} CACHE STRING
  "Protections to build with: all, none, or a list of features (cmake/KestHardening.cmake)")

if(KEST_HARDENING STREQUAL "all")
  set(KEST_HARDENING_FEATURES ${kest_hardening_linux} ${kest_hardening_windows})
elseif(KEST_HARDENING STREQUAL "none" OR NOT KEST_HARDENING)
  set(KEST_HARDENING_FEATURES)
else()
  set(KEST_HARDENING_FEATURES ${KEST_HARDENING})
  foreach(feature ${KEST_HARDENING_FEATURES})
    if(NOT feature IN_LIST kest_hardening_linux AND NOT feature IN_LIST kest_hardening_windows)
      message(FATAL_ERROR "KEST_HARDENING: unknown feature '${feature}'")
    endif()
  endforeach()
endif()

macro(kest_hardening_if feature)
  set(kest_on OFF)
  if(${feature} IN_LIST KEST_HARDENING_FEATURES)
    set(kest_on ON)
  endif()
endmacro()

if(NOT MSVC)
  # Every target: the shipped library, the tool, and the tests and
  # benchmarks, which thereby run the code as it ships.
  kest_hardening_if(stack-protector)
  if(kest_on)
    add_compile_options(-fstack-protector-strong)
  endif()
  kest_hardening_if(fortify)
  if(kest_on)
    # A compiler that defines it itself would otherwise warn about the
    # redefinition, and warnings are errors.
    set(kest_optimised $<CONFIG:Release,RelWithDebInfo,MinSizeRel>)
    add_compile_options($<${kest_optimised}:-U_FORTIFY_SOURCE>
      $<${kest_optimised}:-D_FORTIFY_SOURCE=2>)
  endif()
  kest_hardening_if(stack-clash)
  if(kest_on)
    add_compile_options(-fstack-clash-protection)
  endif()
  kest_hardening_if(cf-protection)
  if(kest_on)
    if(KEST_X86)
      add_compile_options(-fcf-protection)
      # The linker marks a binary for shadow stacks only when every input is
      # marked, and Debian 12's C library start files (crti.o, crtn.o) are
      # not, although nothing in them is incompatible: their _init and _fini
      # are plain calls and returns. Indirect-branch tracking (IBT) stays
      # unclaimed, since their entry points lack the end-branch marker.
      add_link_options(-Wl,-z,shstk)
    elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
      add_compile_options(-mbranch-protection=standard)
    endif()
  endif()
  kest_hardening_if(format)
  if(kest_on)
    add_compile_options(-Wformat -Werror=format-security)
  endif()
  kest_hardening_if(relro)
  if(kest_on)
    add_link_options(-Wl,-z,relro -Wl,-z,now)
    include(CheckPIESupported)
    check_pie_supported(LANGUAGES C CXX)
    set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  endif()
endif()

# kest_harden_library(<target>): the Windows protections for one target of
# the library (every layer and the DLL); kest_library_flags calls it. Debug
# information goes into the objects (/Z7), so that the DLL's PDB is complete
# without a compiler PDB beside each library, and unwind tables stay on
# although the code is freestanding: without them a debugger cannot walk the
# stack of a crash dump through the library's frames.
function(kest_harden_library target)
  if(NOT MSVC)
    return()
  endif()
  target_compile_options(${target} PRIVATE /Z7 /clang:-fasynchronous-unwind-tables)
  kest_hardening_if(gs)
  if(kest_on)
    target_compile_options(${target} PRIVATE /GS)
  else()
    target_compile_options(${target} PRIVATE /GS-)
  endif()
  kest_hardening_if(guard-cf)
  if(kest_on)
    target_compile_options(${target} PRIVATE /guard:cf)
  endif()
endfunction()

# kest_harden_dll(<target>): the link-time protections of a shipped DLL.
function(kest_harden_dll target)
  if(NOT MSVC)
    return()
  endif()
  target_link_options(${target} PRIVATE /dynamicbase /highentropyva /nxcompat)
  kest_hardening_if(guard-cf)
  if(kest_on)
    target_link_options(${target} PRIVATE /guard:cf)
  endif()
  kest_hardening_if(cet)
  if(kest_on)
    target_link_options(${target} PRIVATE /cetcompat)
  endif()
endfunction()
