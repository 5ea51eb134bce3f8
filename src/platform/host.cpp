/*
 * Turns a system-clock time into UTC text with milliseconds and reads this machine's name, each
 * through the Windows or the POSIX call.
 */
#include "platform/host.h"

#include <cstdint>
#include <cstdio>
#include <ctime>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <unistd.h>
#endif

std::string UtcText(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(time.time_since_epoch()).count();
    // Whole seconds rounded down, so a time before 1970 keeps its milliseconds positive.
    const std::int64_t seconds = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm parts{};
#ifdef _WIN32
    gmtime_s(&parts, &t);
#else
    gmtime_r(&t, &parts);
#endif
    char text[96];  // room for any int the format could meet
    // The millisecond field is what remains after the rounded-down seconds: for ms = -1, seconds
    // is -1 and the field shows 999, giving 23:59:59.999 on 31 Dec 1969.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  static_cast<int>(ms - seconds * 1000));
    return text;
}

std::string HostName() {
#ifdef _WIN32
    char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = sizeof name;
    if (GetComputerNameA(name, &size) && size > 0) return std::string(name, size);
#else
    char name[256] = {};
    // Passing one byte less than the buffer keeps its last byte zero, so a truncated name still
    // ends.
    if (gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') return name;
#endif
    return "unknown";
}
