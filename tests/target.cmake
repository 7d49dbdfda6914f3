# The armhf build for the board, run under qemu-user.
if(LOGGERWATCH_ARMHF_BINARY)
  lw_add_pytest(target.armhf test_target ENV "LW_ARMHF_BINARY=${LOGGERWATCH_ARMHF_BINARY}")
endif()
if(LOGGERWATCH_ARMHF_PACKAGE_DIR)
  lw_add_pytest(target.package test_package.Package ENV "LW_PACKAGE_DIR=${LOGGERWATCH_ARMHF_PACKAGE_DIR}")
  lw_add_pytest(target.lintian test_package.Lintian TIMEOUT 300 ENV "LW_PACKAGE_DIR=${LOGGERWATCH_ARMHF_PACKAGE_DIR}")
  lw_add_pytest(target.man_pages test_man_pages.Package TIMEOUT 300 ENV "LW_PACKAGE_DIR=${LOGGERWATCH_ARMHF_PACKAGE_DIR}")
endif()
