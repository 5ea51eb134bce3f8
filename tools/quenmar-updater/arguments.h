// quenmar-updater's command line, read before the window toolkit starts: --help, --version and
// the toolkit's own options. Plain C++, no toolkit.
#pragma once

#include <string>

namespace quenmar::updater {

enum class Request { Window, Help, Version, UsageError };

// Reads argv[1..argc-1]. The first -h/--help or --version seen before any error answers at
// once. The toolkit's options (one dash or two, a value after "=" or as the next word) pass.
// On a usage error `why` holds its one-line reason, e.g. "unknown option -V".
Request ParseArguments(int argc, const char* const* argv, std::string& why);

}  // namespace quenmar::updater
