# Power-supply watch: the shell command runner, the poll decisions, and the
# watch itself against the fake i2cget (and once against the modem emulator).
lw_add_gtest(power_test SOURCES unit/power_test.cpp)

add_executable(power_watch tools/power_watch.cpp)
target_link_libraries(power_watch PRIVATE lw_core lw_warnings)

set(LW_POWER_ENV "LW_POWER_WATCH=$<TARGET_FILE:power_watch>")
lw_add_pytest(power.sequence test_power.PowerSequence ENV ${LW_POWER_ENV})
lw_add_pytest(power.no_reading test_power.PowerNoReading ENV ${LW_POWER_ENV})
lw_add_pytest(power.hung_tool test_power.PowerHungTool TIMEOUT 120 ENV ${LW_POWER_ENV})
lw_add_pytest(power.modem test_power.PowerModem TIMEOUT 120 ENV ${LW_POWER_ENV})
# Site settings, the site's people, the alarm-way and blind-watch rules.
lw_add_gtest(site_test SOURCES unit/site_test.cpp)
