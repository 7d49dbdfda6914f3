# The package on a booted armhf board (qemu-system-arm, image from
# scripts/vm-image.sh); skipped while no image is cached.
if(LOGGERWATCH_ARMHF_PACKAGE_DIR)
  lw_add_pytest(board.vm test_board TIMEOUT 1800 ENV "LW_PACKAGE_DIR=${LOGGERWATCH_ARMHF_PACKAGE_DIR}")
  set_tests_properties(board.vm PROPERTIES SKIP_REGULAR_EXPRESSION "skipped 'no board image in ")
endif()
