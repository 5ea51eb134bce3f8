// The simulated bootloader's XMODEM-CRC receiver, with the fault options of Options.
#pragma once

#include "options.h"
#include "pty_line.h"

namespace devsim {

// Requests data with "C", receives blocks until EOT, writes the image to options.outPath and
// returns an ExitCode after printing a summary.
int ReceiveImage(PtyLine& line, const Options& options);

}  // namespace devsim
