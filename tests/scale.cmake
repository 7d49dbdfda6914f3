# Hundreds of watchers in one daemon, started with a small open-file limit.
lw_add_pytest(scale.native_120 test_scale.ManyWatchers.test_120_watchers_native_with_64_open_files TIMEOUT 180)
if(LOGGERWATCH_ARMHF_BINARY)
  lw_add_pytest(scale.armhf_500 test_scale.ManyWatchers.test_500_watchers_armhf_under_qemu TIMEOUT 420
    ENV "LW_ARMHF_BINARY=${LOGGERWATCH_ARMHF_BINARY}")
endif()
# Many sections on one logger with the server's own limit; a logger dropping
# idle sessions; each on OpenSSH and on dropbear with busybox.
lw_add_pytest(scale.one_host_openssh test_scale.OneHost.test_30_sections_on_one_openssh_with_its_default_limit)
lw_add_pytest(scale.one_host_dropbear test_scale.OneHost.test_30_sections_on_one_dropbear_with_its_default_limit)
lw_add_pytest(scale.idle_drops_openssh test_scale.OneHost.test_idle_sessions_dropped_every_check_a_result)
lw_add_pytest(scale.idle_drops_dropbear test_scale.OneHost.test_dropbear_idle_timeout_every_check_a_result)
