/*
 * Turns the program's argument words into an Options record and a Request, with the reason of a
 * usage error in a string for the caller to print. Each word is split into an option name and an
 * optional value, then matched against one chain of comparisons that fills the record; values are
 * kept as text, with no conversion. Checks between options run only after every word was read, so
 * the order of the words never changes which pair of options is refused. A word that is no option
 * goes through UnexpectedArgument, which shows it only when it names an existing path.
 */
#include "command_line.h"

#include <sys/stat.h>

#include <cstring>
#include <iterator>
#include <utility>

namespace quenmar::flash {
namespace {

// A word that is no option's value. It is named only when it names something on this computer
// (a file, a port): any other word may be a secret typed in the wrong place.
std::string UnexpectedArgument(const std::string& word, int number) {
    // The number is the word's index in argv, so the first word after the program name is "(number
    // 1)".
    const std::string where = "(number " + std::to_string(number) + ")";
    // Only a successful stat lets the word into the message: any failure, whether the path does
    // not exist or cannot be reached, keeps it hidden.
    struct stat info {};
    if (::stat(word.c_str(), &info) != 0)
        return "unexpected argument " + where +
               ", not shown (it may be a passphrase); options begin with -";
    // Here the word named an existing path, so echoing it in quotes gives away nothing the
    // computer does not already hold.
    return "unexpected argument \"" + word + "\" " + where +
           "; a firmware file is given with --file, a port with --port";
}

}  // namespace

// A raw string literal, so the quotes, brackets and backslashes in the text need no escaping; the
// option names it lists are the ones ParseCommandLine compares below.
const char kUsage[] = R"usage(usage: quenmar-flash [options]

Updates the firmware of a Quenmar device attached through a USB serial adapter:
fetches the firmware file (or reads a local one), finds the device on the serial
ports, starts its bootloader and sends the firmware with XMODEM-CRC.

options:
  -f, --file F.pex          use a local firmware file instead of downloading it
  -p, --port NAME           use this serial port (e.g. /dev/ttyUSB0 or COM3)
                            instead of searching all ports; given more than
                            once, update the devices on all these ports at the
                            same time
      --all                 update every device that answers on the ports of
                            the search, all at the same time
      --watch               the production station: wait for ports to appear
                            (the --port names, one --port pattern such as
                            '/dev/ttyUSB*', or every port of the search),
                            update each device once per plug-in, show a row
                            per port; Ctrl-C ends it with a summary (exit
                            status 0 when every device completed, else 1)
      --retries N           with --watch: try a failed update again up to N
                            times from the bootloader entry (default 0)
      --report FILE         with --watch: append one JSON line per device and
                            try to FILE
  -s, --server HOST[:PORT]  download from this server for this run
                            (https://HOST[:PORT] for HTTPS)
      --public-key KEY      use a firmware file only when its minisign
                            signature verifies with this public key (the
                            RW... line); overrides the public_key setting
      --ca-file FILE        also trust the certificate authorities in this PEM
                            file for https:// (overrides the ca_file setting)
      --passphrase P        firmware passphrase for this run (never printed)
      --passphrase-fd N     read the passphrase from file descriptor N instead
      --list-ports          list the ports the search would try, one a line,
                            with what the system knows of each, and exit
      --json                write the run as JSON objects, one a line, on
                            standard output (and nothing else there); see
                            /usr/share/doc/quenmar-updater/command-line.md
                            (docs/command-line.md in the sources)
      --history             show the update history (every run on this PC,
                            newest first) as a table, or JSON lines with
                            --json, or CSV with --csv, and exit; filters:
      --since DATE            runs started at or after DATE (2026-05-01 or
                              2026-05-01T08:00, UTC)
      --serial S              the device's USB serial number
      --outcome O             completed, unconfirmed, failed or stopped
      --firmware HEX          the firmware's SHA-256 starting with HEX
      --no-history          do not record this run in the history
      --history-url URL     also send the history to this PostgreSQL database
                            (postgresql://...; a password only through a
                            password file: passfile=...); with --history,
                            read that database
  -q, --quiet               print errors only
  -v, --verbose             also print the log lines and the serial line's
                            events (each port tried, each bootloader poll)
  -h, --help                show this text
      --version             show the version

A long option's value may also follow an equals sign (--port=/dev/ttyUSB0), a
short option's may follow it directly (-p/dev/ttyUSB0).
Without options the settings file gives the server and the passphrase.
When the search finds no device, standard error names every port tried and
what became of it ("no answer", "busy (held by another program)", ...).
Exit status:
  0    the device acknowledged every block and the end of the transfer
  1    a step failed (reason on standard error)
  2    usage error
  3    the firmware was sent, but the device never answered, so nothing
       confirms that it took it
  130  stopped by SIGINT (Ctrl-C), 143 by SIGTERM, 129 by SIGHUP; one line
       on standard error says where. A second signal cuts the clean-up short
       (at most a second). A closed standard output does not stop the update.
)usage";

// A single pass over argv that returns as soon as it meets help, version or an error; only a pass
// that reads every word reaches the checks between options and Request::Run.
Request ParseCommandLine(int argc, const char* const* argv, Options& o, std::string& why) {
    // The reason of a usage error is kept for the caller to print.
    const auto usageError = [&why](std::string reason) {
        // Storing the reason and returning UsageError in one call lets every error site read
        // "return usageError(...)".
        why = std::move(reason);
        return Request::UsageError;
    };
    // Starts at 1 because argv[0] is the program's own name.
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        std::string inlineValue;
        bool hasInlineValue = false;
        // Only a long option is split, at its first '=': "--port=a=b" gives the name "--port" and
        // the value "a=b".
        if (name.rfind("--", 0) == 0) {
            const std::size_t eq = name.find('=');
            if (eq != std::string::npos) {
                inlineValue = name.substr(eq + 1);
                hasInlineValue = true;
                name.resize(eq);
            }
        } else if (name.size() > 2 && name[0] == '-' && std::strchr("fps", name[1]) != nullptr) {
            // A short option's value may be glued to it only for -f, -p and -s, the ones that take
            // one: "-p/dev/ttyUSB0" gives "-p" and "/dev/ttyUSB0", while "-qv" stays whole and is
            // refused below as "unknown option -q".
            inlineValue = name.substr(2);
            hasInlineValue = true;
            name.resize(2);
        }
        // Without an inline value the next word is the value, taken by advancing i so the loop
        // does not read it again, even when it begins with '-': "--port -v" sets the port to "-v".
        // An empty value is refused, whether it comes from "--file=" or from an empty word.
        auto value = [&](std::string& out) {
            if (hasInlineValue) {
                out = inlineValue;
            } else if (i + 1 < argc) {
                out = argv[++i];
            } else {
                usageError("option " + name + " needs a value");
                return false;
            }
            if (!out.empty()) return true;
            usageError("option " + name + " needs a non-empty value");
            return false;
        };
        // A flag given an inline value matches none of these tests and reaches the unknown-option
        // branch: "--json=1" is reported as "unknown option --json". Help and version answer at
        // once, without reading the words after them.
        if ((name == "-h" || name == "--help") && !hasInlineValue) {
            return Request::Help;
        } else if (name == "--version" && !hasInlineValue) {
            return Request::Version;
        } else if (name == "--list-ports" && !hasInlineValue) {
            o.listPorts = true;
        } else if (name == "--json" && !hasInlineValue) {
            o.json = true;
        } else if (name == "--all" && !hasInlineValue) {
            o.all = true;
        } else if (name == "--watch" && !hasInlineValue) {
            o.watch = true;
        } else if (name == "--retries") {
            // Kept as text; whether it is a number and its range are not checked here.
            if (!value(o.retries)) return Request::UsageError;
        } else if (name == "--report") {
            if (!value(o.report)) return Request::UsageError;
        } else if (name == "--passphrase-fd") {
            if (!value(o.passphraseFd)) return Request::UsageError;
        } else if (name == "--history" && !hasInlineValue) {
            o.history = true;
        } else if (name == "--no-history" && !hasInlineValue) {
            o.noHistory = true;
        } else if (name == "--csv" && !hasInlineValue) {
            o.csv = true;
        } else if (name == "--history-url") {
            if (!value(o.historyUrl)) return Request::UsageError;
        } else if (name == "--history-origin") {
            if (!value(o.historyOrigin)) return Request::UsageError;
        } else if (name == "--since") {
            if (!value(o.since)) return Request::UsageError;
        } else if (name == "--serial") {
            if (!value(o.serial)) return Request::UsageError;
        } else if (name == "--outcome") {
            if (!value(o.outcome)) return Request::UsageError;
        } else if (name == "--firmware") {
            if (!value(o.firmware)) return Request::UsageError;
        } else if ((name == "-q" || name == "--quiet") && !hasInlineValue) {
            o.quiet = true;
        } else if ((name == "-v" || name == "--verbose") && !hasInlineValue) {
            o.verbose = true;
        } else if (name == "-f" || name == "--file") {
            if (!value(o.file)) return Request::UsageError;
        } else if (name == "-p" || name == "--port") {
            // o.port keeps the last port given, while o.ports keeps every one in order, repeats
            // included.
            if (!value(o.port)) return Request::UsageError;
            o.ports.push_back(o.port);
        } else if (name == "-s" || name == "--server") {
            if (!value(o.server)) return Request::UsageError;
        } else if (name == "--public-key") {
            if (!value(o.publicKey)) return Request::UsageError;
        } else if (name == "--ca-file") {
            if (!value(o.caFile)) return Request::UsageError;
        } else if (name == "--passphrase") {
            if (!value(o.passphrase)) return Request::UsageError;
            // Since value() refuses an empty string, havePassphrase being true also means the
            // passphrase is not empty; --passphrase-fd does not set it.
            o.havePassphrase = true;
        } else if (name.size() > 1 && name[0] == '-') {
            // A short option with something after it names only its first two characters.
            return usageError("unknown option " + (name[1] == '-' ? name : name.substr(0, 2)));
        } else {
            // A word that reaches this branch does not begin with '-', or it is a lone "-", which
            // is one character long and so is no option either.
            return usageError(UnexpectedArgument(argv[i], i));
        }
    }
    // These checks come after the loop and are tried in this order, so when several apply only the
    // first one's reason is given.
    if (o.quiet && o.verbose) return usageError("--quiet and --verbose exclude each other");
    // The history filters and --csv mean something only when the history is read.
    if (!o.history && (o.csv || !o.since.empty() || !o.serial.empty() || !o.outcome.empty() ||
                       !o.firmware.empty()))
        return usageError("--since, --serial, --outcome, --firmware and --csv need --history");
    if (o.history && o.noHistory) return usageError("--history and --no-history exclude each other");
    if (o.csv && o.json) return usageError("--csv and --json exclude each other");
    // Each of these is a program of its own: two of them cannot both run.
    const std::pair<bool, const char*> modes[] = {
        {o.watch, "--watch"}, {o.listPorts, "--list-ports"}, {o.all, "--all"}};
    // Each pair of modes is tried in list order, and the first pair found set is named: with
    // --all, --watch and --list-ports all given, the reason is "--watch and --list-ports exclude
    // each other".
    for (std::size_t a = 0; a < std::size(modes); ++a)
        for (std::size_t b = a + 1; b < std::size(modes); ++b)
            if (modes[a].first && modes[b].first)
                return usageError(std::string(modes[a].second) + " and " + modes[b].second +
                                  " exclude each other");
    // Reached only when every word was read and no rule between options was broken.
    return Request::Run;
}

}  // namespace quenmar::flash
