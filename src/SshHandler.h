// Watches one data logger over a persistent SSH session and raises its alarms.
#ifndef LOGGERWATCH_SSHHANDLER_H
#define LOGGERWATCH_SSHHANDLER_H

#include <libssh/libssh.h>

#include <cstddef>
#include <string>

class Ssh {
public:
    // url and mask must stay valid for the life of the watcher; the rest is copied.
    Ssh(const char* url, const char* mask, int delay, const std::string& phoneNumber, const std::string& email,
        const std::string& smtp, const std::string& username, const std::string& password);

    // Thread entry: runs the watch of `ssh` for ever.
    static void runWrapper(Ssh* ssh);

    // The watch loop; never returns. Ends the process (status 255) when no SSH
    // session can be created.
    void run();

    // Age in seconds of the newest file matching the mask on the logger, as the
    // logger printed it (INT_MAX when the command ended without printing, since
    // then no file matches); a negative number when the probe failed.
    int checkFileAge(ssh_session session);

    // True when an HTTP request to the probe site completed within its time
    // limit, whatever the status code.
    bool isInternetConnected();

    const std::string& getErrorSubject() const { return errorSubject; }

    // The remote command that prints the age of the newest file matching mask;
    // the mask goes in unquoted so that the logger's shell expands it.
    static std::string ageCommand(const char* mask);

    // The number at the start of the text [data, data + len), read as atoi
    // does (white space, sign, digits); 0 without digits, clamped to int.
    static int parseAge(const char* data, std::size_t len);

    // The body of a stale-data alarm.
    static std::string staleText(int age, int maxAge);

    // The line printed, and the body sent, for a failed connection attempt.
    static std::string connectionErrorText(const std::string& description);

private:
    bool dispatchAlarm(const std::string& alarmText);

    std::string email;
    std::string smtp;
    std::string username;
    std::string password;
    std::string phoneNumber;
    std::string errorSubject;
    const char* url;
    const char* mask;
    int delay;
};

// libcurl write callback that consumes and discards the page.
size_t write_data(void* ptr, size_t size, size_t nmemb, void* userdata);

#endif
