# Which kernel sets this build compiles (docs/kernels.md).
#
# A kernel group (the block match in detect/, the half-scale extraction in
# history/) keeps its C twins in <group>_c.cpp and one file per instruction
# set beside them, <group>_<set>.cpp. KEST_KERNEL_SETS names the sets the
# target architecture can run; each set's file is compiled where it exists,
# and KEST_KERNEL_SET_<SET>=1 tells the groups' registries which sets are
# there. KEST_KERNEL_ARCH picks the CPU-features service of the platform
# layer (platform/kest_cpu_<arch>.cpp).

if(KEST_X86 AND NOT KEST_SCALAR_ONLY)
  set(KEST_KERNEL_ARCH x86)
  set(KEST_KERNEL_SETS sse2 avx2)
elseif(KEST_ARM64 AND NOT KEST_SCALAR_ONLY)
  set(KEST_KERNEL_ARCH arm64)
  set(KEST_KERNEL_SETS neon)
else()
  set(KEST_KERNEL_ARCH none)
  set(KEST_KERNEL_SETS)
endif()

# clang-cl declares an extension's intrinsics only in files compiled for it.
set(KEST_KERNEL_SET_MSVC_OPTIONS_avx2 /arch:AVX2)

foreach(set ${KEST_KERNEL_SETS})
  string(TOUPPER ${set} upper)
  add_compile_definitions(KEST_KERNEL_SET_${upper}=1)
endforeach()

# kest_kernel_sets(<var> <group>): the files <group>_<set>.cpp of the current
# folder for every set this build compiles, with their per-file options.
function(kest_kernel_sets var group)
  set(files)
  foreach(set ${KEST_KERNEL_SETS})
    set(file ${CMAKE_CURRENT_SOURCE_DIR}/${group}_${set}.cpp)
    if(NOT EXISTS ${file})
      continue()
    endif()
    list(APPEND files ${file})
    if(MSVC AND KEST_KERNEL_SET_MSVC_OPTIONS_${set})
      set_source_files_properties(${file} PROPERTIES
        COMPILE_OPTIONS "${KEST_KERNEL_SET_MSVC_OPTIONS_${set}}")
    endif()
  endforeach()
  set(${var} ${files} PARENT_SCOPE)
endfunction()
