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

    // Age in seconds of the newest file matching the mask on the logger; a
    // negative number when the probe failed.
    int checkFileAge(ssh_session session);

    // True when an HTTP request to the probe site completed.
    bool isInternetConnected();

    const std::string& getErrorSubject() const { return errorSubject; }

private:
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
