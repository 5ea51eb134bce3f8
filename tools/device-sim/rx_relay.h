// Hands the bootloader phase to an external XMODEM receiver (such as "rx -c out.bin"), which runs
// on pipes: it would flush a terminal right after its final answer and lose it.
#pragma once

#include <sys/types.h>

#include <atomic>

#include "options.h"
#include "pty_line.h"

namespace devsim {

// The running external receiver, for the time-out handler to end it (0: none).
extern std::atomic<pid_t> gRelayChild;

// Runs options.rxCmd with /bin/sh and relays bytes both ways until it exits. Returns kExitOk when
// the command succeeded, kExitRelay otherwise.
int RelayToCommand(PtyLine& line, const Options& options);

}  // namespace devsim
