// What a record of a run says about when and where: a time as UTC text and this machine's name.
// The history and the station's report write them the same way.
#pragma once

#include <chrono>
#include <string>

// "2026-05-01T12:00:00.250Z": UTC, ISO 8601 with milliseconds and a Z (times before 1970 too).
std::string UtcText(std::chrono::system_clock::time_point time);

// This machine's name; "unknown" when the system does not say.
std::string HostName();
