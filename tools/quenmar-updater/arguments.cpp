#include "arguments.h"

#include <string>
#include <string_view>

namespace quenmar::updater {
namespace {

// The toolkit's own command-line options (QGuiApplication, QApplication and the X11 platform),
// written with one dash; the toolkit takes two as well.
constexpr std::string_view kToolkitOptionsWithValue[] = {
    "platform",    "platformpluginpath", "platformtheme", "plugin",  "qwindowgeometry",
    "qwindowicon", "qwindowtitle",       "session",       "display", "geometry",
    "style",       "stylesheet",         "name",          "title"};
constexpr std::string_view kToolkitFlags[] = {"reverse", "widgetcount", "nograb", "dograb", "sync"};

}  // namespace

// Reads the arguments before the toolkit starts, so that --help, --version and a usage error
// are answered without a display.
Request ParseArguments(int argc, const char* const* argv, std::string& why) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") return Request::Help;
        if (arg == "--version") return Request::Version;
        if (arg.size() < 2 || arg[0] != '-') {
            why = "unexpected argument " + std::string(arg);
            return Request::UsageError;
        }
        std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
        const bool inlineValue = name.find('=') != std::string_view::npos;
        name = name.substr(0, name.find('='));
        bool known = name == "qmljsdebugger";  // only ever written with "="
        for (std::string_view flag : kToolkitFlags) known = known || (name == flag && !inlineValue);
        for (std::string_view option : kToolkitOptionsWithValue) {
            if (name != option) continue;
            known = true;
            if (!inlineValue && ++i >= argc) {
                why = "option " + std::string(argv[i - 1]) + " needs a value";
                return Request::UsageError;
            }
        }
        if (!known) {
            why = "unknown option " + std::string(arg);
            return Request::UsageError;
        }
    }
    return Request::Window;
}

}  // namespace quenmar::updater
