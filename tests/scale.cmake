# Hundreds of watchers in one daemon, started with a small open-file limit.
lw_add_pytest(scale.native_120 test_scale.ManyWatchers.test_120_watchers_native_with_64_open_files TIMEOUT 180)
if(LOGGERWATCH_ARMHF_BINARY)
  lw_add_pytest(scale.armhf_500 test_scale.ManyWatchers.test_500_watchers_armhf_under_qemu TIMEOUT 420
    ENV "LW_ARMHF_BINARY=${LOGGERWATCH_ARMHF_BINARY}")
endif()
