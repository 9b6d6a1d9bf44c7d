# Where an installation puts things, and the facts every package states about
# the project. The rules themselves are in KestPackage.cmake, which runs after
# every target exists; this file comes first so that any folder can install
# into the places named here.
#
# Install components, one Debian package each:
#   runtime    the shared library (the DLL and its PDB on Windows)
#   dev        header, unversioned link or import library, CMake package,
#              pkg-config file, documentation
#   tool       kest-motion and its manual page
#   service    kest-motiond, its systemd unit, manual page, guide and example
#   gstreamer  the GStreamer plugin, through kest_install_gstreamer_plugin()
#   python     the Python package kestmotion (python/CMakeLists.txt)

include(GNUInstallDirs)

# Said once for the DLL's version resource, the Debian copyright file and
# the packages' descriptions.
set(KEST_COPYRIGHT_YEARS 2026)
set(KEST_COPYRIGHT_HOLDER "The KestMotionDetectDll developers")
set(KEST_SUMMARY "motion detection for video-capture hosts")
set(KEST_DESCRIPTION
  "KestMotionDetectDll compares every captured YUY2 frame with the frame a set
interval earlier, block by block, with a small displacement search around
each block, so that camera shake is not taken for motion. Up to three motion
regions each report motion and no motion through a callback.")
set(KEST_PACKAGE_MAINTAINER "KestMotionDetectDll maintainers <maintainers@kestmotion.example.org>"
  CACHE STRING "Maintainer named in the Debian packages")

# The Debian packages' layout: every package's documentation, copyright file
# and changelog in /usr/share/doc/<package>. Plain installs put the
# documentation in one folder of the project's.
option(KEST_DEBIAN_LAYOUT "Install documentation as the Debian packages lay it out" OFF)

set(KEST_DEB_RUNTIME_PACKAGE libkestmotiondetectdll${PROJECT_VERSION_MAJOR})
set(KEST_DEB_DEV_PACKAGE libkestmotiondetectdll-dev)
set(KEST_DEB_TOOL_PACKAGE kest-motion)
set(KEST_DEB_SERVICE_PACKAGE kest-motion-service)
set(KEST_DEB_GSTREAMER_PACKAGE gstreamer1.0-kestmotion)
set(KEST_DEB_PYTHON_PACKAGE python3-kestmotion)

if(KEST_DEBIAN_LAYOUT)
  foreach(component RUNTIME DEV TOOL SERVICE GSTREAMER PYTHON)
    set(KEST_INSTALL_DOCDIR_${component}
      ${CMAKE_INSTALL_DATAROOTDIR}/doc/${KEST_DEB_${component}_PACKAGE})
  endforeach()
  # The tool's, the service's and the Python package's hold their guides in
  # their own folders.
  set(KEST_INSTALL_TOOL_GUIDEDIR ${KEST_INSTALL_DOCDIR_TOOL})
  set(KEST_INSTALL_SERVICE_GUIDEDIR ${KEST_INSTALL_DOCDIR_SERVICE})
  set(KEST_INSTALL_PYTHON_GUIDEDIR ${KEST_INSTALL_DOCDIR_PYTHON})
else()
  foreach(component RUNTIME DEV TOOL SERVICE GSTREAMER PYTHON)
    set(KEST_INSTALL_DOCDIR_${component} ${CMAKE_INSTALL_DOCDIR})
  endforeach()
  # One folder: the tool's, the service's and the package's guides among the
  # others.
  set(KEST_INSTALL_TOOL_GUIDEDIR ${CMAKE_INSTALL_DOCDIR}/docs)
  set(KEST_INSTALL_SERVICE_GUIDEDIR ${CMAKE_INSTALL_DOCDIR}/docs)
  set(KEST_INSTALL_PYTHON_GUIDEDIR ${CMAKE_INSTALL_DOCDIR}/docs)
endif()
# systemd's folder of the units a package ships, under the prefix
# (/usr/lib/systemd/system in the packages, /usr/local/lib/systemd/system for
# a local install: both are systemd's own).
set(KEST_INSTALL_SYSTEMD_UNITDIR lib/systemd/system)

set(KEST_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/${PROJECT_NAME})
set(KEST_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
# GStreamer looks for plugins in lib/<multiarch>/gstreamer-1.0.
set(KEST_INSTALL_GSTREAMER_PLUGINDIR ${CMAKE_INSTALL_LIBDIR}/gstreamer-1.0)

# Debian's permissions for every folder an installation creates.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# kest_relocatable_run_path(<target> <destination>): an installed binary finds
# the shared library from whatever prefix it went to, through a run path
# relative to its own folder ($ORIGIN) that leads from <destination> to the
# library folder. The Debian packages need none: /usr/lib/<multiarch> is the
# loader's own.
function(kest_relocatable_run_path target destination)
  if(WIN32 OR KEST_DEBIAN_LAYOUT)
    return()
  endif()
  if(IS_ABSOLUTE "${destination}")
    set(from "${destination}")
  else()
    set(from "${CMAKE_INSTALL_PREFIX}/${destination}")
  endif()
  file(RELATIVE_PATH to_library "${from}" "${CMAKE_INSTALL_FULL_LIBDIR}")
  string(REGEX REPLACE "/$" "" to_library "${to_library}")
  if(to_library STREQUAL "")
    set(run_path "$ORIGIN")
  else()
    set(run_path "$ORIGIN/${to_library}")
  endif()
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "${run_path}")
endfunction()

# kest_install_gstreamer_plugin(<target>): installs a GStreamer plugin module
# into the plugin folder, in the component (and Debian package) of its own.
function(kest_install_gstreamer_plugin target)
  kest_relocatable_run_path(${target} ${KEST_INSTALL_GSTREAMER_PLUGINDIR})
  install(TARGETS ${target}
    LIBRARY DESTINATION ${KEST_INSTALL_GSTREAMER_PLUGINDIR} COMPONENT gstreamer
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  set_property(GLOBAL APPEND PROPERTY KEST_PACKAGE_COMPONENTS gstreamer)
endfunction()
