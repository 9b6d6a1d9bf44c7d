# Run by CPack (CPACK_POST_BUILD_SCRIPTS) once the Debian packages are made,
# before they are copied out and their checksums taken.
#
# CPack's DEB generator gives every package with a shared library in /usr/lib
# a postinst and a postrm that run ldconfig. The runtime package refreshes the
# loader's cache through dpkg's ldconfig trigger instead, and a postrm has a
# cost: dpkg purges a removed package at once only when it has neither
# conffiles nor a postrm, so with one, `apt-get remove` leaves the package
# known to dpkg in state rc (config-files) until it is purged, although it has
# no configuration. The runtime package is therefore rebuilt from its own
# contents without the two scripts.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name "${package}" NAME)
  if(NOT name MATCHES "^${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME}_.*\\.deb$")
    continue()
  endif()
  set(tree "${package}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb --raw-extract "${package}" "${tree}"
    COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE "${tree}/DEBIAN/postinst" "${tree}/DEBIAN/postrm")
  execute_process(COMMAND dpkg-deb --root-owner-group --build "${tree}" "${package}"
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
  message(STATUS "${name}: without CPack's ldconfig postinst and postrm (the trigger stays)")
endforeach()
