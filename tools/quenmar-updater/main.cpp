// The updater program: one window that leads the user through the four update steps.
#include <QApplication>

#include <cstdio>
#include <cstring>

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

}  // namespace

int main(int argc, char** argv) {
    // Answered before the toolkit starts, so they work without a display.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("quenmar-updater %s\n", quenmar::kVersion);
            return 0;
        }
    }
    QApplication app(argc, argv);  // takes the toolkit's options out of argv
    if (argc > 1) {
        std::fprintf(stderr, "quenmar-updater: %s %s; try --help\n",
                     argv[1][0] == '-' ? "unknown option" : "unexpected argument", argv[1]);
        return 2;
    }
    QApplication::setApplicationDisplayName("Quenmar updater");
    TForm_Base* form = CreateForm(ReadAppSettings());
    toolkit::ShowCentred(form);
    const int rc = toolkit::RunMessageLoop();
    delete form;
    return rc;
}
