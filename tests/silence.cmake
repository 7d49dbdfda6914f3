# Silences for a site visit: durations, the clock rule and the file.
lw_add_gtest(silence_test SOURCES unit/silence_test.cpp)
