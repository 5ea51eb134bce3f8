// Why a serial port did not open, kept as data from the line up to whoever words it
// for the user (each view: the window, quenmar-flash, the port list).
#pragma once

#include <string>

enum class TOpenCause {
    None,             // the last opening succeeded (or none was tried)
    NotFound,         // no such device
    PermissionDenied, // the user may not open it
    Busy,             // another program (or another line of ours) holds it
    NotSerialDevice,  // it opened, but is no serial port (a file, a folder, /dev/null)
    Other,            // anything else; SystemText says what
};

struct TOpenError {
    TOpenCause Cause = TOpenCause::None;
    // The system's own words for the failure (strerror, FormatMessage); empty on success.
    std::string SystemText;

    bool Failed() const { return Cause != TOpenCause::None; }
};

// A stable one-word key for scripts: "ok", "not-found", "permission-denied", "busy",
// "not-serial", "other".
const char* OpenCauseKey(TOpenCause cause);

// The cause in words for a user, with what to do where there is something to do, e.g.
// "permission denied (add your user to the group that owns the port, e.g. dialout, then
// log in again)" on Linux, "busy (held by another program)". Other gives the system's
// text. Empty on success.
std::string DescribeOpenError(const TOpenError& error);
