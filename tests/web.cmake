# The web page's module (host/web): its parts, its API through a real HTTP
# client on 127.0.0.1, and the page in a real browser (headless Chromium
# driven by Selenium) against kest-motion --http fed with vtest.avi.
if(KEST_BUILD_TOOLS)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(KEST_WEB_TEST_HTTP REQUIRED IMPORTED_TARGET cpp-httplib)
  kest_add_gtest(web_parts_test SOURCES web_parts_test.cpp LIBS kest_web)
  kest_add_gtest(web_api_test SOURCES web_api_test.cpp LIBS kest_web PkgConfig::KEST_WEB_TEST_HTTP)
endif()

# The page in a real browser. Selenium is Debian's (python3-selenium), so the
# test runs on Debian's own interpreter; exit code 77 (no clips, no ffmpeg,
# or a Chromium that cannot start) is a skip. The screenshots of its steps
# stay in the build folder.
if(KEST_BUILD_TOOLS)
  if(EXISTS /usr/bin/python3)
    set(KEST_WEB_BROWSER_PYTHON /usr/bin/python3)
  else()
    find_package(Python3 COMPONENTS Interpreter REQUIRED)
    set(KEST_WEB_BROWSER_PYTHON ${Python3_EXECUTABLE})
  endif()
  # With the service built (tools/kest_motiond.cmake builds it where these
  # are, after this folder), its page is opened too.
  set(KEST_WEB_BROWSER_SERVICE "")
  if(TARGET kest_service AND TARGET kest_web)
    set(KEST_WEB_BROWSER_SERVICE $<TARGET_FILE:kest-motiond>)
  endif()
  add_test(NAME web_browser_test COMMAND ${KEST_WEB_BROWSER_PYTHON}
    ${CMAKE_CURRENT_SOURCE_DIR}/web_browser_test.py $<TARGET_FILE:kest-motion>
    ${CMAKE_CURRENT_BINARY_DIR}/web-browser-shots ${KEST_WEB_BROWSER_SERVICE})
  set_tests_properties(web_browser_test PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600
    ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/tool_lsan.supp;TSAN_OPTIONS=halt_on_error=1:suppressions=${CMAKE_CURRENT_SOURCE_DIR}/tool_tsan.supp")
endif()
