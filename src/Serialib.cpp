#include "Serialib.h"

// PLACEHOLDER until the serial port lands.
Serialib::Serialib() : fd(-1) {}
Serialib::~Serialib() { Close(); }
char Serialib::Open(const char*, unsigned int) { return -2; }
void Serialib::Close() { fd = -1; }
char Serialib::WriteChar(char) { return -1; }
char Serialib::WriteString(const char*) { return -1; }
char Serialib::Write(const void*, unsigned int) { return -1; }
char Serialib::ReadChar(char*, unsigned int) { return -2; }
int Serialib::ReadStringNoTimeOut(char*, char, unsigned int) { return -3; }
int Serialib::ReadString(char*, char, unsigned int, unsigned int) { return -3; }
int Serialib::Read(void*, unsigned int, unsigned int) { return -2; }
void Serialib::FlushReceiver() {}
int Serialib::Peek() { return 0; }
TimeOut::TimeOut() {}
void TimeOut::InitTimer() {}
uint32_t TimeOut::ElapsedTime_ms() { return 0; }
