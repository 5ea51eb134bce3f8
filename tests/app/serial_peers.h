// Peers on the other end of the window's serial line: the device simulator as a child
// process, and a bare pseudo-terminal whose far end the test writes itself (tests/support).
#pragma once

#include <string>

#include "support/device_sim.h"
#include "support/pty.h"

// Counts the occurrences of `needle` in `text`.
inline int CountOf(const std::string& text, const std::string& needle) {
    int n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size()))
        ++n;
    return n;
}
