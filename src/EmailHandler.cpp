#include "EmailHandler.h"

// PLACEHOLDER until the e-mail sender lands.
Email::Email(const std::string& to, const std::string& from, const std::string& fromName, const std::string& subject,
             const std::string& body, const std::string& cc)
    : _to(to), _from(from), _cc(cc.empty() ? to : cc), _fromName(fromName), _subject(subject), _body(body)
{
}
int Email::send(const std::string&, const std::string&, const std::string&) { return 1; }
std::string Email::_setPayloadText() { return {}; }
std::string Email::_dateTimeNow() { return {}; }
std::string Email::_generateMessageId() const { return {}; }
size_t Email::_payloadSource(void*, size_t, size_t, void*) { return 0; }
