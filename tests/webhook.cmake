# The webhook way: its bodies (unit) and the daemon posting to a local
# receiver over TLS from the test CA.
lw_add_gtest(webhook_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/webhook_test.cpp)
lw_add_pytest(webhook_e2e.deliveries test_webhook.Webhooks TIMEOUT 300)
lw_add_pytest(webhook_e2e.way_check test_webhook.WayCheck TIMEOUT 240)
lw_add_pytest(webhook_e2e.check test_webhook.CheckSteps TIMEOUT 240 ENV "LW_CHECK=$<TARGET_FILE:loggerwatch-check>")
