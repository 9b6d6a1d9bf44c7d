# Flags shared by every target, and how the library's layers are built.

if(MSVC)
  add_compile_options(/W4 /WX)
else()
  add_compile_options(-Wall -Wextra -Werror)
endif()

# The library's code runs without the C++ runtime: no exceptions, no RTTI, no
# thread-safe statics, hidden symbols. Every function and object gets its own
# section, so that the shipped binary keeps only what it reaches.
function(kest_library_flags target)
  target_compile_features(${target} PUBLIC cxx_std_17)
  target_compile_definitions(${target} PRIVATE KEST_BUILDING_LIBRARY)
  set_target_properties(${target} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  if(MSVC)
    target_compile_options(${target} PRIVATE /GR- /EHs-c- /Zc:threadSafeInit- /Zl /Gy
      /clang:-ffreestanding)
  else()
    target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti
      -fno-threadsafe-statics -fno-asynchronous-unwind-tables
      -ffunction-sections -fdata-sections)
  endif()
  # Windows commits a thread's stack one guard page (4 KiB) at a time, and a
  # larger frame needs __chkstk, which a DLL without the C runtime lacks: say
  # so where the frame is, on every build whose frames are the product's.
  if(MSVC)
    target_compile_options(${target} PRIVATE /clang:-Wframe-larger-than=4096)
  elseif(NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
    target_compile_options(${target} PRIVATE -Wframe-larger-than=4096)
  endif()
  if(KEST_ARM64 AND NOT MSVC)
    # Atomics as inline load-exclusive / store-exclusive loops: GCC's default
    # out-of-line helpers would bring libgcc's start-up constructor (and its
    # getauxval call) into the library. They guard flags, not hot loops.
    target_compile_options(${target} PRIVATE -mno-outline-atomics)
  endif()
  kest_harden_library(${target})
endfunction()

# kest_layer(<name> SOURCES ... [TEST_SOURCES ...] [DEPENDS <layer> ...])
#
# One folder of the library, as two static libraries:
#   kest_<name>          the product code, linked into the shipped library;
#   kest_<name>_testing  the same sources built with KEST_TEST_HOOKS, which
#                        adds the inspection functions, hooks, fault
#                        injection and lock assertions that the tests use,
#                        plus TEST_SOURCES. It links the _testing build of
#                        every layer below it, so a test program holds one
#                        build of each layer only.
# Each target offers only its own folder as an include directory and links
# only the layers named in DEPENDS, so an include of a layer that is not a
# dependency fails to compile.
function(kest_layer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;TEST_SOURCES;DEPENDS" ${ARGN})
  foreach(variant "" "_testing")
    set(target kest_${name}${variant})
    add_library(${target} STATIC ${ARG_SOURCES})
    kest_library_flags(${target})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    if(variant)
      target_sources(${target} PRIVATE ${ARG_TEST_SOURCES})
      target_compile_definitions(${target} PUBLIC KEST_TEST_HOOKS=1)
    endif()
    foreach(dep ${ARG_DEPENDS})
      target_link_libraries(${target} PUBLIC kest_${dep}${variant})
    endforeach()
  endforeach()
endfunction()
