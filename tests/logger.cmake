# Logger watch: the two probes against a real sshd and a local site, and the
# watch loop end to end.

lw_add_gtest(ssh_probe_test SOURCES unit/ssh_probe_test.cpp)

# The watch loop end to end; the slow paths get a test each so they run side by side.
foreach(case
    StaleData.test_stale_and_rearm
    StaleData.test_session_drop_inside_the_episode
    ZeroDelay
    FailedConnections
    HostKeys.test_missing
    HostKeys.test_different
    InternetDown.test_stale_goes_by_sms
    InternetDown.test_fresh_sends_one_notice_until_back
    DeliveryFallback
    FailingChecks.test_garbage
    FailingChecks.test_refused_key
    HostileServer.test_in_the_email
    HostileServer.test_in_the_sms
    AuthenticationDropped
    NegativeAge
    NoFile)
  lw_add_pytest(logger_watch.${case} test_logger_watch.${case} TIMEOUT 240)
endforeach()

# Driver of bench/check_cpu.sh: the daemon's check, timed.
add_executable(ssh_check_bench tools/ssh_check_bench.cpp)
target_link_libraries(ssh_check_bench PRIVATE lw_core lw_warnings)
# Four checks that each last the 30 s deadline, twice over.
lw_add_pytest(logger_watch.FailingChecks.test_hung test_logger_watch.FailingChecks.test_hung TIMEOUT 480)
# The main cases again on a dropbear logger with busybox tools.
foreach(case
    StaleData.test_stale_and_rearm
    NoFile
    FailedConnections
    HostKeys.test_missing
    HostKeys.test_different
    FailingChecks.test_refused_key)
  lw_add_pytest(logger_watch_dropbear.${case} test_logger_watch.${case} TIMEOUT 240 ENV "LW_LOGGER_KIND=dropbear")
endforeach()
lw_add_pytest(logger_watch_dropbear.FailingChecks.test_hung test_logger_watch.FailingChecks.test_hung TIMEOUT 480
  ENV "LW_LOGGER_KIND=dropbear")
