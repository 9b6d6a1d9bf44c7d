# kest-motiond: the motion service, on the host layer (input, regions, feed)
# and the service's parts (configuration, actions, clips), reaching the
# library through its public header and the shipped library alone. Built
# where the service's parts are.
if(NOT TARGET kest_service OR NOT TARGET kest_web)
  return()
endif()

set(KEST_MOTIOND_DIR ${CMAKE_CURRENT_SOURCE_DIR}/kest-motiond)

# Everything but main(), for the tests.
add_library(kest_motiond_core STATIC
  ${KEST_MOTIOND_DIR}/camera_setup.cpp
  ${KEST_MOTIOND_DIR}/camera.cpp
  ${KEST_MOTIOND_DIR}/camera_registry.cpp
  ${KEST_MOTIOND_DIR}/camera_page.cpp
  ${KEST_MOTIOND_DIR}/service_page.cpp
  ${KEST_MOTIOND_DIR}/motion_service.cpp)
target_compile_features(kest_motiond_core PUBLIC cxx_std_17)
target_include_directories(kest_motiond_core PUBLIC ${KEST_MOTIOND_DIR})
target_link_libraries(kest_motiond_core PUBLIC kest_service kest_web kest_media kest_region kest_feed
  kest_interface Threads::Threads)

add_executable(kest-motiond ${KEST_MOTIOND_DIR}/main.cpp)
target_compile_definitions(kest-motiond PRIVATE KEST_MOTIOND_VERSION="${PROJECT_VERSION}")
target_link_libraries(kest-motiond PRIVATE kest_motiond_core KestMotionDetectDll CLI11::CLI11)
