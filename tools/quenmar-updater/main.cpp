// The updater program: one window that leads the user through the four update steps.
#include <QApplication>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "app/app_settings.h"
#include "app/unit_maj.h"
#include "version/version.h"

namespace {

constexpr const char* kUsage = R"(usage: quenmar-updater [options]

Opens the Quenmar firmware updater window, which leads through the four update
steps. The server and the firmware passphrase come from the settings file.

options:
  -h, --help     show this text
  --version      show the version

The window toolkit's own options (such as -platform NAME) are accepted too.
Exit status: 0 when the window has closed, 2 for usage errors.
)";

// The toolkit's own command-line options (QGuiApplication, QApplication and the X11 platform),
// written with one dash; the toolkit takes two as well.
constexpr std::string_view kToolkitOptionsWithValue[] = {
    "platform",    "platformpluginpath", "platformtheme", "plugin",  "qwindowgeometry",
    "qwindowicon", "qwindowtitle",       "session",       "display", "geometry",
    "style",       "stylesheet",         "name",          "title"};
constexpr std::string_view kToolkitFlags[] = {"reverse", "widgetcount", "nograb", "dograb", "sync"};

enum class Request { Window, Help, Version, UsageError };

// Reads the arguments before the toolkit starts, so that --help, --version and a usage error
// are answered without a display.
Request ParseArguments(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") return Request::Help;
        if (arg == "--version") return Request::Version;
        if (arg.size() < 2 || arg[0] != '-') {
            std::fprintf(stderr, "quenmar-updater: unexpected argument %s; try --help\n", argv[i]);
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
                std::fprintf(stderr, "quenmar-updater: option %s needs a value; try --help\n",
                             argv[i - 1]);
                return Request::UsageError;
            }
        }
        if (!known) {
            std::fprintf(stderr, "quenmar-updater: unknown option %s; try --help\n", argv[i]);
            return Request::UsageError;
        }
    }
    return Request::Window;
}

}  // namespace

int main(int argc, char** argv) {
    switch (ParseArguments(argc, argv)) {
        case Request::Help:
            std::fputs(kUsage, stdout);
            return 0;
        case Request::Version:
            std::printf("quenmar-updater %s\n", quenmar::kVersion);
            return 0;
        case Request::UsageError:
            return 2;
        case Request::Window:
            break;
    }
    QApplication app(argc, argv);  // takes the toolkit's options out of argv
    if (argc > 1) {                // a toolkit option written in a form the toolkit does not take
        std::fprintf(stderr, "quenmar-updater: unknown option %s; try --help\n", argv[1]);
        return 2;
    }
    // The menu entry that starts this program, so that desktops group the window under it.
    QGuiApplication::setDesktopFileName("quenmar-updater");
    TForm_Base* form = CreateForm(ReadAppSettings());
    toolkit::ShowCentred(form);
    const int rc = toolkit::RunMessageLoop([form] { return form->TerminateRequested(); });
    delete form;
    return rc;
}
