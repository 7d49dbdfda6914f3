# Configuration and start-up.
# With the check's sources: the unknown-key warnings come from its table too.
lw_add_gtest(config_test SOURCES unit/config_test.cpp ${PROJECT_SOURCE_DIR}/src/main.cpp
  ${LW_CHECK_SOURCES})
target_compile_definitions(config_test PRIVATE LOGGERWATCH_NO_MAIN LW_SOURCE_DIR="${PROJECT_SOURCE_DIR}")

lw_add_pytest(startup.errors test_startup.StartupErrors)
lw_add_pytest(startup.running test_startup.StartupRunning)
lw_add_pytest(sandbox test_sandbox)
lw_add_pytest(docs.man_pages test_man_pages.Pages)
