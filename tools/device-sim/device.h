// The simulated device: detection reply, bootloader entry and hand-over to the XMODEM receiver
// (its own, or an external command).
#pragma once

#include "options.h"
#include "pty_line.h"

namespace devsim {

enum ExitCode {
    kExitOk = 0,
    kExitSetup = 1,
    kExitCancelled = 2,
    kExitHungUp = 3,
    kExitTimedOut = 4,
    kExitProtocol = 5,
    kExitRelay = 6,
};

// Detection phase: answers probes until the bootloader entry "$R\r\n" then "~" arrives.
void AwaitBootEntry(PtyLine& line, const Options& options);
// Bootloader wait: counts "TE" polls; true when the bootloader should request data.
bool AwaitPolls(PtyLine& line, const Options& options);

// Plays the device until the transfer ends; returns the exit status and has printed a summary.
int RunDevice(PtyLine& line, const Options& options);

}  // namespace devsim
