# The delivery plan's rules and the episode's record: pure, no sandbox needed.
lw_add_gtest(plan_test SOURCES unit/plan_test.cpp)
