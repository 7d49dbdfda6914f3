# Many sections on one logger whose server drops connections before their
# login (OpenSSH's MaxStartups, dropbear's idle limit): no alarm, no FAIL.
set(LW_CHECK_ENV "LW_CHECK=$<TARGET_FILE:loggerwatch-check>")
foreach(case daemon_12_sections_openssh_maxstartups_3 daemon_24_sections_openssh_maxstartups_3
    check_12_sections_openssh_maxstartups_3 check_24_sections_openssh_maxstartups_3
    daemon_12_sections_dropbear_idle_1 check_12_sections_dropbear_idle_1)
  lw_add_pytest(startups.${case} test_startups.Startups.test_${case} TIMEOUT 240 ENV ${LW_CHECK_ENV})
endforeach()
# The per-host handshake limit and what counts as a server's drop.
lw_add_gtest(host_gate_test SOURCES unit/host_gate_test.cpp)
