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
