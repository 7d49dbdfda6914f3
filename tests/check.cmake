# loggerwatch-check on the simulated site, and its pieces that need no site.
lw_add_gtest(check_test SOURCES unit/check_test.cpp ${LW_CHECK_SOURCES}
  ${PROJECT_SOURCE_DIR}/src/main.cpp)
target_compile_definitions(check_test PRIVATE LOGGERWATCH_NO_MAIN)

set(LW_CHECK_ENV "LW_CHECK=$<TARGET_FILE:loggerwatch-check>")
foreach(case Healthy SiteSettings Faults Send ModemShared ModemBusy ConfigErrors Mistakes Identity HostKeys FewThreads
    ServiceMode ServerLimits)
  lw_add_pytest(check.${case} test_check.${case} TIMEOUT 240 ENV ${LW_CHECK_ENV})
endforeach()
