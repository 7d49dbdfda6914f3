# Nothing fails silently: power alarms that always leave, the blind power
# watch, the alarm ways proved, the watchdog and heartbeat, recoveries.
# One test per slow path, so they run side by side.
foreach(case
    PowerAlarmAlwaysLeaves.test_modem_refusing_every_send_the_mail_goes
    PowerAlarmAlwaysLeaves.test_both_ways_down_until_the_supply_returns_reported_late_once
    BlindPowerWatch
    AlarmWaysProveThemselves
    WatchedDaemon
    JournalPriorities
    JournalFields
    OfflineNoticePerNumber
    RecoveryMessages
    NoAlarmToNobody)
  lw_add_pytest(site_alarms.${case} test_site_alarms.${case} TIMEOUT 300
    ENV "LW_CHECK=$<TARGET_FILE:loggerwatch-check>")
endforeach()
