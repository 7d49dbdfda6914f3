# Metrics for node-exporter's textfile collector: the text format and the
# file (unit), and the daemon scraped through the real node-exporter after a
# stale alarm, a silence and an outage, with promtool on the file and the
# example alert rules. One test per slow path.
lw_add_gtest(metrics_test SOURCES unit/metrics_test.cpp)
foreach(case
    ScrapedMetrics.test_stale_alarm_silence_and_outage
    ScrapedMetrics.test_clean_stop_says_down
    AlertRules)
  lw_add_pytest(metrics.${case} test_metrics.${case} TIMEOUT 300
    ENV "LW_CHECK=$<TARGET_FILE:loggerwatch-check>")
endforeach()
