# Kept files: written safely, read bounded, kept times in range.
lw_add_gtest(files_test SOURCES unit/files_test.cpp)
# One slow path per test: each runs the daemon on the simulated site.
foreach(case
    KeptFiles.test_planted_links_never_written_through
    KeptFiles.test_silence_as_root_refused_with_the_command_to_use
    KeptFiles.test_fifos_never_block_a_reader
    KeptFiles.test_huge_state_file_never_read
    KeptFiles.test_state_link_to_dev_zero
    KeptFiles.test_times_out_of_range)
  lw_add_pytest(files.${case} test_files.${case} TIMEOUT 300
    ENV "LW_CHECK=$<TARGET_FILE:loggerwatch-check>")
endforeach()
