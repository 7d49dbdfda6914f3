# Kept files: written safely, read bounded, kept times in range.
lw_add_gtest(files_test SOURCES unit/files_test.cpp)
