# Faults of the field on the simulated site, the whole daemon end to end; one
# test per slow scenario so they run side by side.
foreach(case
    SshdKilled.test_back_before_fourth_failure
    SshdKilled.test_back_after_fourth_failure
    FrozenSshd
    Partition
    SmtpFaults.test_down_falls_back_to_sms_once
    SmtpFaults.test_silent_server_is_bounded_then_sms
    ModemFaults.test_silent
    ModemFaults.test_pty_closed_mid_dialogue
    BadOutput.test_garbage
    BadOutput.test_megabyte
    BadOutput.test_future_clock
    BadOutput.test_stderr_flood)
  lw_add_pytest(faults.${case} test_faults.${case} TIMEOUT 300)
endforeach()
# Five power polls a minute apart.
lw_add_pytest(faults.PowerFaults test_faults.PowerFaults TIMEOUT 420)
