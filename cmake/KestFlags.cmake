# Flags shared by every target, and the stricter ones of the library's own code.

if(MSVC)
  add_compile_options(/W4 /WX)
else()
  add_compile_options(-Wall -Wextra -Werror)
endif()

# The library's code runs without the C++ runtime: no exceptions, no RTTI, no
# thread-safe statics, hidden symbols.
function(kest_library_target target)
  target_compile_features(${target} PUBLIC cxx_std_17)
  target_include_directories(${target} PUBLIC
    ${PROJECT_SOURCE_DIR}/include
    ${PROJECT_SOURCE_DIR}/common
    ${PROJECT_SOURCE_DIR}/platform
    ${PROJECT_SOURCE_DIR}/history
    ${PROJECT_SOURCE_DIR}/detect
    ${PROJECT_SOURCE_DIR}/front)
  target_compile_definitions(${target} PRIVATE KEST_BUILDING_LIBRARY)
  set_target_properties(${target} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  if(MSVC)
    target_compile_options(${target} PRIVATE /GR- /EHs-c- /Zc:threadSafeInit- /GS- /Zl
      /clang:-ffreestanding)
  else()
    target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti
      -fno-threadsafe-statics -fno-asynchronous-unwind-tables)
  endif()
endfunction()
