// quenmar-flash's command line: the options it takes and how its words are read, apart from
// what the program then does with them. Plain C++, no side effects beyond looking up whether
// a stray word names a file.
#pragma once

#include <string>
#include <vector>

namespace quenmar::flash {

// The text of --help.
extern const char kUsage[];

struct Options {
    std::string file, port, server, passphrase, publicKey, caFile;
    bool havePassphrase = false;
    bool listPorts = false;
    bool json = false;
    std::vector<std::string> ports;  // every --port, in order
    bool all = false;
    bool watch = false;
    std::string retries, report;
    std::string passphraseFd;
    bool quiet = false;
    bool verbose = false;
    // The update history: --history reads it (with its filters) instead of updating; --no-history
    // records nothing; --history-url names the shared database for this run.
    bool history = false, noHistory = false, csv = false;
    std::string historyUrl, since, serial, outcome, firmware;
    // The fleet's children only: the firmware's origin as the user gave it to the parent (the
    // child itself loads a private copy). Not in --help.
    std::string historyOrigin;
};

// What the command line asks for.
enum class Request { Run, Help, Version, UsageError };

// Reads argv[1..argc-1] into `o`. Accepts "--name value", "--name=value", "-n value" and
// "-nvalue". The first -h/--help or --version seen before any error answers at once. On a usage
// error `why` holds its one-line reason (e.g. "unknown option --bogus") and `o` what was read
// before it. No argument's text is echoed beyond an option's name, except a stray word that
// names an existing file: a mistyped command line may hold the passphrase.
Request ParseCommandLine(int argc, const char* const* argv, Options& o, std::string& why);

}  // namespace quenmar::flash
