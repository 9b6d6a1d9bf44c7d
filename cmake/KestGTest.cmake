# GoogleTest for the test programs: GTest::gtest and GTest::gtest_main.
#
# A native build takes Debian's libgtest-dev. A cross build has no GoogleTest
# built for its target (installing one would take a foreign architecture and
# its C library beside the machine's own), so it compiles the sources that
# Debian's googletest package ships, with the cross compiler, as part of the
# build.
if(NOT CMAKE_CROSSCOMPILING)
  find_package(GTest REQUIRED)
  return()
endif()

set(KEST_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH
  "GoogleTest sources for cross builds (Debian: googletest)")
if(NOT EXISTS ${KEST_GTEST_SOURCE_DIR}/googletest/CMakeLists.txt)
  message(FATAL_ERROR "no GoogleTest sources in ${KEST_GTEST_SOURCE_DIR} (Debian: googletest)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
# Its own CMakeLists names the targets GTest::gtest and GTest::gtest_main.
add_subdirectory(${KEST_GTEST_SOURCE_DIR}/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
