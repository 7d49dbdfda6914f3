# E-mail alerts: rendering (unit) and delivery against the aiosmtpd test server.
lw_add_gtest(email_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/unit/email_test.cpp)

add_executable(email_send ${CMAKE_CURRENT_SOURCE_DIR}/tools/email_send.cpp)
target_link_libraries(email_send PRIVATE lw_core lw_warnings)

# Slow paths get a test of their own so ctest can run them side by side.
lw_add_pytest(email_e2e.delivery test_email.DeliveryTest TIMEOUT 240
  ENV "EMAIL_SEND=$<TARGET_FILE:email_send>")
lw_add_pytest(email_e2e.silent_server test_email.SilentServerTest TIMEOUT 240
  ENV "EMAIL_SEND=$<TARGET_FILE:email_send>")
lw_add_pytest(email_e2e.shared_trust test_email.SharedTrustTest TIMEOUT 240
  ENV "EMAIL_SEND=$<TARGET_FILE:email_send>")
lw_add_pytest(email_e2e.protocols test_email.ProtocolTest TIMEOUT 240
  ENV "EMAIL_SEND=$<TARGET_FILE:email_send>")
# The daemon and the check against the site's server and a heartbeat site.
foreach(case SlowGreetingWayCheck SlowGreetingCheck RefusedRecipient.test_the_journal_names_the_refusal
    RefusedRecipient.test_send_shows_the_refusal HeartbeatAnswers)
  lw_add_pytest(email_e2e.${case} test_email.${case} TIMEOUT 240
    ENV "LW_CHECK=$<TARGET_FILE:loggerwatch-check>")
endforeach()
