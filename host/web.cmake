# kest_web: the web page to watch and tune an input, and its HTTP API
# (cpp-httplib, nlohmann-json), the pictures it shows (libjpeg-turbo) and who
# may use it (libsodium). Hosts implement its Camera for their inputs; it
# reads the regions through kest_region and knows nothing else of them. The
# page (host/web/page/) is compiled in: nothing to install, nothing fetched.
if(NOT KEST_BUILD_TOOLS)
  return()
endif()
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
pkg_check_modules(KEST_WEB_DEPS REQUIRED IMPORTED_TARGET cpp-httplib libturbojpeg libsodium)
set(KEST_WEB_DIR ${CMAKE_CURRENT_SOURCE_DIR}/web)

set(kest_page_files index.html app.js style.css icon.svg)
list(TRANSFORM kest_page_files PREPEND ${KEST_WEB_DIR}/page/ OUTPUT_VARIABLE kest_page_sources)
set(kest_page_cpp ${CMAKE_CURRENT_BINARY_DIR}/web_page_files.cpp)
string(REPLACE ";" "|" kest_page_arg "${kest_page_files}")
add_custom_command(OUTPUT ${kest_page_cpp}
  COMMAND ${CMAKE_COMMAND} "-DFILES=${kest_page_arg}" -DPAGE_DIR=${KEST_WEB_DIR}/page
    -DOUTPUT=${kest_page_cpp} -P ${KEST_WEB_DIR}/embed_page.cmake
  DEPENDS ${kest_page_sources} ${KEST_WEB_DIR}/embed_page.cmake
  COMMENT "Embedding the web page"
  VERBATIM)

add_library(kest_web STATIC
  ${KEST_WEB_DIR}/web_camera.cpp
  ${KEST_WEB_DIR}/block_heat.cpp
  ${KEST_WEB_DIR}/jpeg_picture.cpp
  ${KEST_WEB_DIR}/camera_monitor.cpp
  ${KEST_WEB_DIR}/web_access.cpp
  ${KEST_WEB_DIR}/web_json.cpp
  ${KEST_WEB_DIR}/update_hub.cpp
  ${KEST_WEB_DIR}/web_server.cpp
  ${KEST_WEB_DIR}/fed_camera.cpp
  ${kest_page_cpp})
target_compile_features(kest_web PUBLIC cxx_std_17)
target_include_directories(kest_web PUBLIC ${KEST_WEB_DIR})
target_link_libraries(kest_web PUBLIC kest_region kest_feed nlohmann_json::nlohmann_json
  Threads::Threads PRIVATE PkgConfig::KEST_WEB_DEPS)
