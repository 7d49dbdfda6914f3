// Sends one Email through Email::send, for the delivery tests.
//   email_send URL USER PASSWORD TO FROM FROMNAME SUBJECT BODYFILE [CC]
//     prints "rc=N" (the result of Email::send) on standard output; the
//     trace and the error line go to standard error as in the daemon.
//   email_send --each-line URL USER PASSWORD TO FROM FROMNAME SUBJECT BODYFILE
//     sends once per line read on standard input and prints, after each,
//     "rc=N loads=K": K is how often the CA bundle was read so far.
//   email_send --bound
//     prints the delivery time bound in seconds.
#include "EmailHandler.h"
#include "Trust.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

struct EmailTestAccess {
    static long bound() { return Email::_deliveryTimeoutSeconds; }
};

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--bound") == 0) {
        std::cout << EmailTestAccess::bound() << "\n";
        return 0;
    }
    const bool eachLine = argc == 10 && std::strcmp(argv[1], "--each-line") == 0;
    if (eachLine) {
        --argc;
        ++argv;
    } else if (argc != 9 && argc != 10) {
        std::cerr << "usage: email_send URL USER PASSWORD TO FROM FROMNAME SUBJECT BODYFILE [CC]\n";
        return 2;
    }
    std::ifstream in(argv[8], std::ios::binary);
    if (!in) {
        std::cerr << "email_send: cannot read " << argv[8] << "\n";
        return 2;
    }
    std::ostringstream body;
    body << in.rdbuf();
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return 2;
    if (eachLine) {
        Email mail(argv[4], argv[5], argv[6], argv[7], body.str(), "");
        std::string line;
        while (std::getline(std::cin, line))
            std::cout << "rc=" << mail.send(argv[1], argv[2], argv[3]) << " loads=" << Trust::loads() << std::endl;
        curl_global_cleanup();
        return 0;
    }
    int rc;
    {
        Email mail(argv[4], argv[5], argv[6], argv[7], body.str(), argc == 10 ? argv[9] : "");
        rc = mail.send(argv[1], argv[2], argv[3]);
    }
    curl_global_cleanup();
    std::cout << "rc=" << rc << std::endl;
    return 0;
}
