# The whole daemon on the simulated site; one test per slow path.
lw_add_pytest(site.road test_site.Road TIMEOUT 300)
lw_add_pytest(site.start_order test_site.Start.test_watchers_start_in_file_order_and_power_watch_last)
lw_add_pytest(site.dump_first test_site.Start.test_settings_dump_complete_before_any_watcher_prints)
lw_add_pytest(site.outage test_site.Outage TIMEOUT 420)
lw_add_pytest(site.shell test_site.Shell)
lw_add_pytest(site.demo test_site.Demo TIMEOUT 420)
# site.armhf and site.arm64: tests/target.cmake.
