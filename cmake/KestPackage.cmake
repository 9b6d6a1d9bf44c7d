# The shipped library as hosts install and link it: its ELF and PE
# identity, the install rules, the CMake and pkg-config packages, and CPack's
# Debian packages (Linux) or release archive (Windows). docs/packaging.md
# describes the result.

include(CMakePackageConfigHelpers)
set(kest_packaging_dir ${PROJECT_SOURCE_DIR}/packaging)
set(kest_shipped KestMotionDetectDll)

# The name in-tree hosts (the GStreamer plugin) and installed hosts share.
add_library(Kest::MotionDetect ALIAS ${kest_shipped})
add_library(Kest::MotionDetectHeaders ALIAS kest_interface)
set_target_properties(${kest_shipped} PROPERTIES EXPORT_NAME MotionDetect)
set_target_properties(kest_interface PROPERTIES EXPORT_NAME MotionDetectHeaders)
# The header asks for C++11 of a C++ host, not the C++17 the library's own
# code is written in.
set_property(TARGET ${kest_shipped} PROPERTY INTERFACE_COMPILE_FEATURES cxx_std_11)

# ---- The library's identity ------------------------------------------------

if(NOT WIN32)
  # libKestMotionDetectDll.so.1 -> .so.1.0.0; the version script exports
  # CreateVideoProcessor alone, at a symbol version of its own.
  set(kest_version_script ${kest_packaging_dir}/linux/KestMotionDetectDll.map)
  set_target_properties(${kest_shipped} PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    LINK_DEPENDS ${kest_version_script})
  target_link_options(${kest_shipped} PRIVATE -Wl,--version-script=${kest_version_script})
else()
  # The version resource, and a PDB that names itself without the build
  # machine's folders, so that a host can symbolise a crash dump.
  enable_language(RC)
  configure_file(${kest_packaging_dir}/windows/KestMotionDetectDll.rc.in
    ${PROJECT_BINARY_DIR}/packaging/KestMotionDetectDll.rc @ONLY)
  target_sources(${kest_shipped} PRIVATE ${PROJECT_BINARY_DIR}/packaging/KestMotionDetectDll.rc)
  # /Brepro: no time stamps, so that the same sources give the same DLL.
  target_link_options(${kest_shipped} PRIVATE /debug /pdbaltpath:%_PDB% /Brepro)
endif()

# ---- Install rules -----------------------------------------------------------

set(kest_file_permissions OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(TARGETS ${kest_shipped} kest_interface EXPORT KestMotionDetectDllTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT runtime NAMELINK_COMPONENT dev PERMISSIONS ${kest_file_permissions}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/KestMotionDetect.h
  ${PROJECT_BINARY_DIR}/include/KestMotionDetectVersion.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
if(WIN32)
  install(FILES $<TARGET_PDB_FILE:${kest_shipped}> DESTINATION ${CMAKE_INSTALL_BINDIR}
    COMPONENT runtime)
endif()

# The CMake package: Kest::MotionDetect and Kest::MotionDetectHeaders, any
# 1.x satisfying a request for 1.y up to x.
install(EXPORT KestMotionDetectDllTargets NAMESPACE Kest::
  DESTINATION ${KEST_INSTALL_CMAKEDIR} COMPONENT dev)
configure_package_config_file(${kest_packaging_dir}/cmake/KestMotionDetectDllConfig.cmake.in
  ${PROJECT_BINARY_DIR}/packaging/KestMotionDetectDllConfig.cmake
  INSTALL_DESTINATION ${KEST_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/packaging/KestMotionDetectDllConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/packaging/KestMotionDetectDllConfig.cmake
  ${PROJECT_BINARY_DIR}/packaging/KestMotionDetectDllConfigVersion.cmake
  DESTINATION ${KEST_INSTALL_CMAKEDIR} COMPONENT dev)

if(NOT WIN32)
  # pkg-config: the prefix is filled in when installing, so that the file
  # names the folder the files really go to (cmake --install --prefix, or
  # /usr in the packages).
  foreach(kind LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
      set(KEST_PC_${kind} "${CMAKE_INSTALL_${kind}}")
    else()
      set(KEST_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
    endif()
  endforeach()
  set(KEST_PC_PREFIX "@KEST_PC_PREFIX@")
  set(kest_pc_stage ${PROJECT_BINARY_DIR}/packaging/pkgconfig)
  configure_file(${kest_packaging_dir}/pkgconfig/kestmotiondetect.pc.in
    ${kest_pc_stage}/kestmotiondetect.pc.in @ONLY)
  install(CODE "
    set(KEST_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    configure_file([[${kest_pc_stage}/kestmotiondetect.pc.in]]
      [[${kest_pc_stage}/kestmotiondetect.pc]] @ONLY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${KEST_INSTALL_PKGCONFIGDIR}\"
      TYPE FILE PERMISSIONS ${kest_file_permissions}
      FILES [[${kest_pc_stage}/kestmotiondetect.pc]])
  " COMPONENT dev)
endif()

# The documentation: the README with the library, and beside it, as in the
# source tree, docs/ with every guide and picture it links to; the tool's
# guide also with the tool. The Windows archive has a README of its own.
if(WIN32)
  install(FILES ${kest_packaging_dir}/windows/README.md DESTINATION . COMPONENT dev)
else()
  file(GLOB kest_guides CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md
    ${PROJECT_SOURCE_DIR}/docs/*.png)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${KEST_INSTALL_DOCDIR_DEV}
    COMPONENT dev)
  install(FILES ${kest_guides} DESTINATION ${KEST_INSTALL_DOCDIR_DEV}/docs COMPONENT dev)
endif()

# The host tool and its manual page, made by help2man from its --help.
if(TARGET kest-motion)
  kest_relocatable_run_path(kest-motion ${CMAKE_INSTALL_BINDIR})
  install(TARGETS kest-motion RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
  # The guide with the pictures it shows.
  install(FILES ${PROJECT_SOURCE_DIR}/docs/tool.md ${PROJECT_SOURCE_DIR}/docs/vtest-heatmap.png
    ${PROJECT_SOURCE_DIR}/docs/vtest-calibrate.png DESTINATION ${KEST_INSTALL_TOOL_GUIDEDIR}
    COMPONENT tool)
  find_program(KEST_HELP2MAN help2man)
  find_program(KEST_GZIP gzip)
  if(KEST_HELP2MAN AND KEST_GZIP)
    set(man_dir ${PROJECT_BINARY_DIR}/packaging/man)
    set(man_include ${kest_packaging_dir}/man/kest-motion.h2m)
    add_custom_command(OUTPUT ${man_dir}/kest-motion.1.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${man_dir}
      COMMAND ${KEST_HELP2MAN} --no-info --section=1 --version-string=${PROJECT_VERSION}
        "--name=feed video to the KestMotionDetect library and print motion events"
        --include=${man_include} --output=${man_dir}/kest-motion.1 $<TARGET_FILE:kest-motion>
      COMMAND ${KEST_GZIP} -9nf ${man_dir}/kest-motion.1
      DEPENDS kest-motion ${man_include}
      COMMENT "Manual page kest-motion.1"
      VERBATIM)
    add_custom_target(kest_man_pages ALL DEPENDS ${man_dir}/kest-motion.1.gz)
    install(FILES ${man_dir}/kest-motion.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
      COMPONENT tool)
  elseif(KEST_DEBIAN_LAYOUT)
    message(FATAL_ERROR "help2man and gzip are needed for the tool's manual page")
  else()
    message(STATUS "help2man not found: kest-motion is installed without a manual page")
  endif()
endif()

# The motion service: kest-motiond (in sbin), its systemd unit, its manual
# page in section 8 (help2man, as the tool's), its guide and an example
# configuration.
if(TARGET kest-motiond)
  kest_relocatable_run_path(kest-motiond ${CMAKE_INSTALL_SBINDIR})
  install(TARGETS kest-motiond RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT service)
  # The unit names the program, its configuration and its guide where they
  # really go: it is written while installing, for the prefix given then
  # (/usr keeps its configuration in /etc, as GNUInstallDirs has it).
  set(kest_unit_stage ${PROJECT_BINARY_DIR}/packaging/systemd)
  install(CODE "
    set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
    set(etc \"\${prefix}/etc\")
    if(prefix STREQUAL \"/usr\")
      set(etc /etc)
    endif()
    set(KEST_MOTIOND_PROGRAM \"\${prefix}/${CMAKE_INSTALL_SBINDIR}/kest-motiond\")
    set(KEST_MOTIOND_CONFIG \"\${etc}/kest-motion/kest-motiond.toml\")
    set(KEST_SERVICE_GUIDE \"\${prefix}/${KEST_INSTALL_SERVICE_GUIDEDIR}/service.md\")
    configure_file([[${kest_packaging_dir}/systemd/kest-motiond.service.in]]
      [[${kest_unit_stage}/kest-motiond.service]] @ONLY)
    file(INSTALL DESTINATION \"\${prefix}/${KEST_INSTALL_SYSTEMD_UNITDIR}\"
      TYPE FILE PERMISSIONS ${kest_file_permissions}
      FILES [[${kest_unit_stage}/kest-motiond.service]])
  " COMPONENT service)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/service.md DESTINATION ${KEST_INSTALL_SERVICE_GUIDEDIR}
    COMPONENT service)
  install(FILES ${kest_packaging_dir}/examples/kest-motiond.toml
    DESTINATION ${KEST_INSTALL_SERVICE_GUIDEDIR}/examples COMPONENT service)
  find_program(KEST_HELP2MAN help2man)
  find_program(KEST_GZIP gzip)
  if(KEST_HELP2MAN AND KEST_GZIP)
    set(man_dir ${PROJECT_BINARY_DIR}/packaging/man)
    set(man_include ${kest_packaging_dir}/man/kest-motiond.h2m)
    add_custom_command(OUTPUT ${man_dir}/kest-motiond.8.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${man_dir}
      COMMAND ${KEST_HELP2MAN} --no-info --section=8 --version-string=${PROJECT_VERSION}
        "--name=the KestMotionDetect motion service for many cameras"
        --include=${man_include} --output=${man_dir}/kest-motiond.8 $<TARGET_FILE:kest-motiond>
      COMMAND ${KEST_GZIP} -9nf ${man_dir}/kest-motiond.8
      DEPENDS kest-motiond ${man_include}
      COMMENT "Manual page kest-motiond.8"
      VERBATIM)
    add_custom_target(kest_service_man_page ALL DEPENDS ${man_dir}/kest-motiond.8.gz)
    install(FILES ${man_dir}/kest-motiond.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8
      COMPONENT service)
  elseif(KEST_DEBIAN_LAYOUT)
    message(FATAL_ERROR "help2man and gzip are needed for the service's manual page")
  endif()
  set_property(GLOBAL APPEND PROPERTY KEST_PACKAGE_COMPONENTS service)
endif()

# ---- Packages ----------------------------------------------------------------

get_property(kest_extra_components GLOBAL PROPERTY KEST_PACKAGE_COMPONENTS)
set(kest_components runtime dev)
if(TARGET kest-motion)
  list(APPEND kest_components tool)
endif()
list(APPEND kest_components ${kest_extra_components})
list(REMOVE_DUPLICATES kest_components)

set(CPACK_PACKAGE_NAME kestmotiondetect)
set(CPACK_PACKAGE_VENDOR ${KEST_COPYRIGHT_HOLDER})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${KEST_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_COMPONENTS_ALL ${kest_components})
set(CPACK_PACKAGE_CHECKSUM SHA256)

if(WIN32)
  # One zip for a Windows team: DLL, PDB, import library, headers, CMake
  # package and README, with a SHA-256 file beside it.
  set(CPACK_GENERATOR ZIP)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
  set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-win64)
else()
  include(KestDebian)
endif()

include(CPack)
