# Alarms kept per section across restarts and upgrades, one slow path per test.
foreach(case
    TwoSectionsOneLogger.test_kill_after_both_alarmed
    TwoSectionsOneLogger.test_kill_between_the_two_alarms
    Restarts.test_fault_begun_while_stopped_alarmed_once
    Restarts.test_section_taken_out_loses_its_record
    Restarts.test_undelivered_unreachable_alarm_at_the_first_failure
    Restarts.test_previous_version_read_without_a_repeated_alarm)
  lw_add_pytest(episodes_kept.${case} test_episodes_kept.${case} TIMEOUT 300)
endforeach()
