/*
 * Turns an open failure's cause into a fixed key for scripts or a sentence for a user; Other, and
 * any value outside the named causes, falls out of the switch to a generic key or to the system's
 * text.
 */
#include "serial/open_error.h"

const char* OpenCauseKey(TOpenCause cause) {
    switch (cause) {
        case TOpenCause::None:
            return "ok";
        case TOpenCause::NotFound:
            return "not-found";
        case TOpenCause::PermissionDenied:
            return "permission-denied";
        case TOpenCause::Busy:
            return "busy";
        case TOpenCause::NotSerialDevice:
            return "not-serial";
        case TOpenCause::Other:
            break;
    }
    return "other";
}

std::string DescribeOpenError(const TOpenError& error) {
    switch (error.Cause) {
        case TOpenCause::None:
            return {};
        case TOpenCause::NotFound:
            return "not found (no such port; is the adapter plugged in?)";
        case TOpenCause::PermissionDenied:
#if defined(__linux__)
            return "permission denied (add your user to the group that owns the port, e.g. "
                   "dialout, then log in again)";
#else
            return "permission denied";
#endif
        case TOpenCause::Busy:
            return "busy (held by another program)";
        case TOpenCause::NotSerialDevice:
            return "not a serial device";
        case TOpenCause::Other:
            break;
    }
    // Other lands here: the system's own text, or a generic phrase when the system gave none.
    return error.SystemText.empty() ? std::string("could not open") : error.SystemText;
}
