#include "SshHandler.h"

#include <unistd.h>

Ssh::Ssh(const char* url, const char* mask, int delay, const std::string& phoneNumber, const std::string& email,
         const std::string& smtp, const std::string& username, const std::string& password)
    : email(email),
      smtp(smtp),
      username(username),
      password(password),
      phoneNumber(phoneNumber),
      errorSubject(std::string("Error logger ") + url + mask),
      url(url),
      mask(mask),
      delay(delay)
{
}

void Ssh::runWrapper(Ssh* ssh) { ssh->run(); }

// PLACEHOLDER until the watch loop lands.
void Ssh::run()
{
    for (;;) sleep(3600);
}

int Ssh::checkFileAge(ssh_session) { return -1; }
bool Ssh::isInternetConnected() { return false; }
size_t write_data(void*, size_t size, size_t nmemb, void*) { return size * nmemb; }
