// A device that is plugged in and out, for the station's tests: a name (a symlink to the
// pseudo-terminal) that exists only while the device is plugged in, a device that boots slowly
// (answers no probe at first), fails its first transfer and stays in its bootloader, or stays
// plugged in after its update until it is unplugged (SIGTERM or SIGINT).
#pragma once

#include <string>

#include "options.h"
#include "plug_options.h"
#include "pty_line.h"

namespace devsim {

// --help text of the options above.
extern const char kPlugUsage[];

// When `arg` is one of the options above, takes it (and its value, setting tookValue) into
// `plug` and returns true; `ok` is false when its value is missing or bad.
bool ParsePlugOption(const std::string& arg, const char* value, PlugOptions& plug, bool& tookValue,
                     bool& ok);

// Plugs in (makes the link), plays the device as the plug options say and unplugs (removes the
// link) when it ends, also on SIGTERM, SIGINT and the --timeout alarm. Returns the exit status:
// that of the last transfer (0 when an image was received); unplugged by a signal while it
// stays, 0 when its last transfer completed, else 3 (hung up).
int RunPlugged(PtyLine& line, const Options& options);

}  // namespace devsim
