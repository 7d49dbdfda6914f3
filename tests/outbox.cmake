# One sender for every message: the watchdog behind a slow modem, alarms
# before way reports, silences of the site, recoveries. One test per slow
# path, so they run side by side.
foreach(case
    SlowModemWatchdog
    AlarmBeforeReports
    SiteSilence.test_broken_ways_nothing_then_one_report_each
    SiteSilence.test_outage_inside_the_silence_nothing_afterwards
    Recoveries.test_one_internet_recovery_per_number
    Recoveries.test_fresh_again_by_sms_while_the_internet_is_down)
  lw_add_pytest(outbox.${case} test_outbox.${case} TIMEOUT 300
    ENV "LW_CHECK=$<TARGET_FILE:loggerwatch-check>")
endforeach()
