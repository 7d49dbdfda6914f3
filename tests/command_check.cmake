# A section's check command: the watcher's round end to end and loggerwatch-check's step.
foreach(case ExitStatus Ended.test_killed CheckProgram)
  lw_add_pytest(command_check.${case} test_command_check.${case} TIMEOUT 240
    ENV "LW_CHECK=$<TARGET_FILE:loggerwatch-check>")
endforeach()
# One command that lasts the 30 s deadline, three times over.
lw_add_pytest(command_check.Ended.test_hanging test_command_check.Ended.test_hanging TIMEOUT 300)
