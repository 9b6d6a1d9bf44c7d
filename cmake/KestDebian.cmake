# Debian packages through CPack's DEB generator, one per install component:
#   libkestmotiondetectdll1      the shared library, with its shlibs file
#   libkestmotiondetectdll-dev   header, .so link, CMake package, .pc, guides
#   kest-motion                  the host tool and its manual page
#   kest-motion-service          the motion service, its systemd unit and manual page
#   gstreamer1.0-kestmotion      the GStreamer plugin, once there is one
#   python3-kestmotion           the Python package, once there is one
# scripts/build-debs configures a build for them (prefix /usr, the Debian
# layout) and runs CPack; dpkg-shlibdeps finds the dependencies.

set(KEST_DEB_SOURCE_PACKAGE kestmotiondetect)
set(KEST_DEB_REVISION 1)
set(KEST_DEB_VERSION ${PROJECT_VERSION}-${KEST_DEB_REVISION})

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${KEST_DEB_REVISION})
set(CPACK_DEBIAN_PACKAGE_SOURCE ${KEST_DEB_SOURCE_PACKAGE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KEST_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps must find the library the tool links in the runtime
# package's staging folder, which CPack names after CPACK_PACKAGE_FILE_NAME.
# Libraries found there count as the build's own, so the tool's dependency
# on the runtime package is stated below; the shlibs file serves every other
# package that links the library.
set(CPACK_PACKAGE_FILE_NAME ${KEST_DEB_SOURCE_PACKAGE}-${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  ${CPACK_PACKAGE_DIRECTORY}/_CPack_Packages/${CMAKE_SYSTEM_NAME}/DEB/${CPACK_PACKAGE_FILE_NAME}/runtime/${CMAKE_INSTALL_FULL_LIBDIR})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Stripped binaries in the packages, their debug information in -dbgsym.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)

# The summary line, then the long description; CPack indents it and marks
# the empty lines between paragraphs as control files want.
function(kest_deb_description component summary text)
  set(CPACK_DEBIAN_${component}_DESCRIPTION "${summary}\n${text}" PARENT_SCOPE)
endfunction()

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${KEST_DEB_RUNTIME_PACKAGE})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The dynamic loader's cache is refreshed through dpkg's trigger alone: no
# maintainer scripts, so that `apt-get remove` leaves nothing behind.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${kest_packaging_dir}/debian/triggers)
set(CPACK_POST_BUILD_SCRIPTS
  ${kest_packaging_dir}/debian/runtime-without-maintainer-scripts.cmake)
kest_deb_description(RUNTIME "${KEST_SUMMARY} - shared library" "${KEST_DESCRIPTION}

This package holds the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${KEST_DEB_DEV_PACKAGE})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${KEST_DEB_RUNTIME_PACKAGE} (= ${KEST_DEB_VERSION})")
kest_deb_description(DEV "${KEST_SUMMARY} - development files" "${KEST_DESCRIPTION}

This package holds what a host builds against: the public header, the CMake
package (find_package(KestMotionDetectDll)) and the pkg-config file
(kestmotiondetect).")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME ${KEST_DEB_TOOL_PACKAGE})
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION video)
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "${KEST_DEB_RUNTIME_PACKAGE} (>= ${KEST_DEB_VERSION})")
# The pictures' labels ask fontconfig for a sans-serif face.
set(CPACK_DEBIAN_TOOL_PACKAGE_RECOMMENDS fonts-dejavu-core)
kest_deb_description(TOOL "${KEST_SUMMARY} - command-line host" "${KEST_DESCRIPTION}

This package holds kest-motion, which feeds video files, streams or raw YUY2
to the library through FFmpeg's libraries and prints one JSON line per
motion change.")

set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME ${KEST_DEB_SERVICE_PACKAGE})
set(CPACK_DEBIAN_SERVICE_PACKAGE_SECTION video)
set(CPACK_DEBIAN_SERVICE_PACKAGE_DEPENDS "${KEST_DEB_RUNTIME_PACKAGE} (>= ${KEST_DEB_VERSION})")
# A broker for its MQTT events; not needed to run it.
set(CPACK_DEBIAN_SERVICE_PACKAGE_SUGGESTS mosquitto)
kest_deb_description(SERVICE "${KEST_SUMMARY} - motion service" "${KEST_DESCRIPTION}

This package holds kest-motiond, a service that watches many cameras (files,
streams, V4L2 devices) from one TOML configuration and turns their motion
into MQTT messages (with Home Assistant's discovery), webhooks, commands and
clips of each motion with pre- and post-roll under a disk budget. It comes
with a hardened systemd unit, kest-motiond.service, that runs it as a user
of its own; the unit is not enabled until asked (systemctl enable --now
kest-motiond).")

set(CPACK_DEBIAN_GSTREAMER_PACKAGE_NAME ${KEST_DEB_GSTREAMER_PACKAGE})
set(CPACK_DEBIAN_GSTREAMER_PACKAGE_SECTION video)
set(CPACK_DEBIAN_GSTREAMER_PACKAGE_DEPENDS "${KEST_DEB_RUNTIME_PACKAGE} (>= ${KEST_DEB_VERSION})")
kest_deb_description(GSTREAMER "${KEST_SUMMARY} - GStreamer plugin" "${KEST_DESCRIPTION}

This package holds the GStreamer plugin.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME ${KEST_DEB_PYTHON_PACKAGE})
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
# The module is built for one interpreter's ABI (its file name says which),
# and its frames and block reports are numpy arrays.
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
  "${KEST_DEB_RUNTIME_PACKAGE} (>= ${KEST_DEB_VERSION}), python3 (>= ${KEST_PYTHON_VERSION}~), python3 (<< ${KEST_PYTHON_NEXT_VERSION}), python3-numpy")
set(CPACK_DEBIAN_PYTHON_PACKAGE_RECOMMENDS python3-opencv)
kest_deb_description(PYTHON "${KEST_SUMMARY} - Python package" "${KEST_DESCRIPTION}

This package holds kestmotion, the library for Python 3: frames as numpy
arrays (luma, YUY2 or OpenCV's BGR), regions in kest-motion's --region
form, and motion events with the library's failing blocks, delivered on the
calling thread.")

# Every package's copyright file and changelog, where Debian expects them.
if(KEST_DEBIAN_LAYOUT)
  find_program(KEST_GZIP gzip REQUIRED)
  string(TIMESTAMP KEST_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  set(deb_dir ${PROJECT_BINARY_DIR}/packaging/debian)
  configure_file(${kest_packaging_dir}/debian/copyright.in ${deb_dir}/copyright @ONLY)
  configure_file(${kest_packaging_dir}/debian/changelog.in ${deb_dir}/changelog.Debian @ONLY)
  add_custom_command(OUTPUT ${deb_dir}/changelog.Debian.gz
    COMMAND ${KEST_GZIP} -9nc ${deb_dir}/changelog.Debian > ${deb_dir}/changelog.Debian.gz
    DEPENDS ${deb_dir}/changelog.Debian
    VERBATIM)
  add_custom_target(kest_debian_changelog ALL DEPENDS ${deb_dir}/changelog.Debian.gz)
  foreach(component ${kest_components})
    string(TOUPPER ${component} upper)
    install(FILES ${deb_dir}/copyright ${deb_dir}/changelog.Debian.gz
      DESTINATION ${KEST_INSTALL_DOCDIR_${upper}} COMPONENT ${component})
  endforeach()
endif()
