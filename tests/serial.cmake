# SMS alerts: the serial port on a pty, and the SMS sender against the modem emulator.
lw_add_gtest(serial_test SOURCES unit/serial_test.cpp)
lw_add_gtest(sms_test SOURCES unit/sms_test.cpp)
