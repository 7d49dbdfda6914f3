// The check's SSH steps: this user's keys, and for each logger the way the
// watcher reaches it, step by step.
#ifndef LOGGERWATCH_CHECKSSH_H
#define LOGGERWATCH_CHECKSSH_H

#include <string>
#include <vector>

#include "CheckReport.h"
#include "Settings.h"
#include "SshHandler.h"

// Connection, host key, authentication, age command and the verdict the
// watcher would reach, each bounded by the watcher's own time-outs. A host
// key that is not known gets the known-hosts line of the key that was seen.
// keyUsable tells whether this user has a private key the login can use.
std::vector<StepResult> checkLogger(const std::string& name, const SectionSettings& s, bool keyUsable = true);

// The check command's step from its run: PASS on exit 0, with its first
// line; FAIL with the status, signal or time-out; WARN when it passed with
// the same first line as the age command's answer (ageAnswer), the mark of
// a forced command that runs instead of every command.
StepResult commandStep(const std::string& section, const std::string& command, const CommandOutcome& run,
                       const std::string& ageAnswer);

// The mask step from the listing's answer (output: the count, then the
// newest file; error: the start of its standard error): PASS with the count
// and the newest; "matches no file" only when ls said nothing but that no
// file of that name exists; otherwise a WARN that the listing could not
// tell, with what the logger said, which blames no mask.
StepResult maskStep(const std::string& section, const std::string& mask, const std::string& output,
                    const std::string& error);

// The private keys libssh tries for this user (id_ed25519, id_ecdsa, id_rsa
// in sshDir): one step per key found, FAIL for one that cannot be read or
// parsed; FAIL when there is none. usable tells whether one can be used.
std::vector<StepResult> checkKeys(const std::string& sshDir, bool& usable);

#endif
