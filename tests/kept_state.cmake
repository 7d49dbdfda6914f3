# Alarms kept across restarts, one slow path per test.
foreach(case
    KeptState.test_restart_during_a_stale_episode_sends_nothing_new
    KeptState.test_undelivered_alarm_delivered_after_a_kill
    KeptState.test_corrupt_state_file_said_and_watched_anyway
    KeptState.test_silence_until_it_expires_across_a_restart
    KeptState.test_status_file_at_a_glance
    KeptState.test_status_after_kill_9
    KeptState.test_status_shows_the_undelivered_alarm_and_its_start_across_a_kill)
  lw_add_pytest(kept_state.${case} test_kept_state.${case} TIMEOUT 300
    ENV "LW_CHECK=$<TARGET_FILE:loggerwatch-check>")
endforeach()
# The status file as the check judges it.
lw_add_gtest(status_test SOURCES unit/status_test.cpp)
