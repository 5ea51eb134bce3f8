// The updater program: one window that leads the user through the four update steps.
#include <QApplication>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/app_settings.h"
#include "app/unit_maj.h"
#include "arguments.h"
#include "version/version.h"

using quenmar::updater::Request;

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

}  // namespace

int main(int argc, char** argv) {
    std::string why;
    switch (quenmar::updater::ParseArguments(argc, argv, why)) {
        case Request::Help:
            std::fputs(kUsage, stdout);
            return 0;
        case Request::Version:
            std::printf("quenmar-updater %s\n", quenmar::kVersion);
            return 0;
        case Request::UsageError:
            std::fprintf(stderr, "quenmar-updater: %s; try --help\n", why.c_str());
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
