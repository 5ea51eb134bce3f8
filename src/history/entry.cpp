// The entry's own facts: its id, its times as text, this PC and its user, the database's place.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>

#include "history/entry_row.h"
#include "history/history.h"
#include "platform/host.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

namespace quenmar::history {

// Builds 32 lowercase hex characters from four random 32-bit words, each word written low nibble
// first.
std::string NewEntryId() {
    // random_device is the system's random source (getrandom, BCryptGenRandom) on both systems.
    std::random_device source;
    static const char kHex[] = "0123456789abcdef";
    std::string id;
    for (int i = 0; i < 4; ++i) {
        std::uint32_t word = source();
        for (int j = 0; j < 8; ++j) {
            id += kHex[word & 15];
            word >>= 4;
        }
    }
    return id;
}

// The time and host name are written as the station's report writes them (platform/host.h).
std::string UtcText(std::chrono::system_clock::time_point time) { return ::UtcText(time); }

std::optional<std::chrono::system_clock::time_point> ParseUtcText(const std::string& text) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, milli = 0;
    int used = 0;
    // used must be 10, so each date field needs its full width; a one-digit month stops the scan
    // short and the text is refused.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &year, &month, &day, &used) != 3 || used != 10)
        return std::nullopt;
    // A text of only the date means midnight.
    if (text.size() > 10) {
        // The time part: THH:MM[:SS[.mmm]][Z]
        const std::string rest = text.substr(10);
        int n = 0;
        if (std::sscanf(rest.c_str(), "T%2d:%2d%n", &hour, &minute, &n) != 2) return std::nullopt;
        std::string more = rest.substr(static_cast<std::size_t>(n));
        if (!more.empty() && more[0] == ':') {
            int m = 0;
            if (std::sscanf(more.c_str(), ":%2d%n", &second, &m) != 1) return std::nullopt;
            more = more.substr(static_cast<std::size_t>(m));
            if (!more.empty() && more[0] == '.') {
                int k = 0;
                // k must be 4, so the fraction needs exactly three digits, "." plus three.
                if (std::sscanf(more.c_str(), ".%3d%n", &milli, &k) != 1 || k != 4)
                    return std::nullopt;
                more = more.substr(static_cast<std::size_t>(k));
            }
        }
        // Anything left after the time other than a single "Z" refuses the whole text.
        if (!(more.empty() || more == "Z")) return std::nullopt;
    }
    // A second of 60 is let through.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    using namespace std::chrono;
    const year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                              std::chrono::day{static_cast<unsigned>(day)}};
    // Refuses days the month lacks, such as the 31st of a 30-day month or the 29th of February
    // outside a leap year.
    if (!date.ok()) return std::nullopt;
    return sys_days{date} + hours{hour} + minutes{minute} + seconds{second} +
           milliseconds{milli};
}

std::string HostName() { return ::HostName(); }

// Reads the 22 columns by index, 0 to 21; a time that does not parse becomes the clock's epoch and
// a number that does not parse becomes 0.
Entry EntryFromRow(const std::function<std::string(int column)>& column) {
    const auto number = [&](int i) { return std::strtoll(column(i).c_str(), nullptr, 10); };
    Entry e;
    e.id = column(0);
    e.start = ParseUtcText(column(1)).value_or(std::chrono::system_clock::time_point{});
    e.end = ParseUtcText(column(2)).value_or(std::chrono::system_clock::time_point{});
    e.host = column(3);
    e.user = column(4);
    e.program = column(5);
    e.version = column(6);
    e.port = column(7);
    e.usbId = column(8);
    e.usbSerial = column(9);
    e.firmwareOrigin = column(10);
    e.firmwareSize = std::strtoull(column(11).c_str(), nullptr, 10);
    e.firmwareSha256 = column(12);
    e.keyId = column(13);
    e.trustedComment = column(14);
    e.outcome = column(15);
    e.stage = column(16);
    e.cause = column(17);
    e.causeDetail = column(18);
    e.blocksSent = static_cast<int>(number(19));
    e.blocksTotal = static_cast<int>(number(20));
    e.tryNumber = static_cast<int>(number(21));
    return e;
}

std::string UserName() {
#ifdef _WIN32
    char name[257] = {};
    DWORD size = sizeof name;
    // On success size counts the terminating null, so size - 1 is the name's length and size > 1
    // refuses an empty name.
    if (GetUserNameA(name, &size) && size > 1) return std::string(name, size - 1);
    if (const char* env = std::getenv("USERNAME"); env != nullptr && *env != '\0') return env;
#else
    // The account the process runs as, not what the environment claims.
    std::array<char, 4096> buffer{};
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r succeeds with found null when no account matches, so both are checked before the
    // name is used.
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_name != nullptr && found->pw_name[0] != '\0')
        return found->pw_name;
    if (const char* env = std::getenv("USER"); env != nullptr && *env != '\0') return env;
#endif
    // Returned when neither the system nor the environment gives a name.
    return "unknown";
}

// Returns an empty string when no base folder is known, so callers must handle that case.
std::string DefaultDatabasePath() {
#ifdef _WIN32
    const char* base = std::getenv("LOCALAPPDATA");
    if (base == nullptr || *base == '\0') return {};
    return std::string(base) + "\\Quenmar\\history.sqlite3";
#else
    // XDG: a relative XDG_DATA_HOME is invalid and ignored.
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/Quenmar/history.sqlite3";
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return {};
    return std::string(home) + "/.local/share/Quenmar/history.sqlite3";
#endif
}

}  // namespace quenmar::history
