# The browser pages. The script tables run under node with a DOM from jsdom; the
# browser test drives headless Chromium against the serving worker and leaves its
# screenshots in web-e2e-artifacts of the build folder. It skips only when Chromium
# cannot start, printing why.
add_test(NAME web_pages_scripts
  COMMAND node --test
    ${CMAKE_CURRENT_LIST_DIR}/web_pages/markdown_test.cjs
    ${CMAKE_CURRENT_LIST_DIR}/web_pages/theme_test.cjs)
set_tests_properties(web_pages_scripts PROPERTIES LABELS "web-pages;web-e2e" TIMEOUT 600)

add_test(NAME web_pages_browser
  COMMAND node --test --test-concurrency=1 ${CMAKE_CURRENT_LIST_DIR}/web_pages/browser_test.cjs)
set_tests_properties(web_pages_browser PROPERTIES
  LABELS web-e2e
  TIMEOUT 1200
  SKIP_REGULAR_EXPRESSION "# SKIP browser tests:"
  ENVIRONMENT "VELMORA_WORKER=$<TARGET_FILE:velmora-worker>;VELMORA_ARTIFACTS=${PROJECT_BINARY_DIR}/web-e2e-artifacts")
