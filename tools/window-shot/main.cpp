// Saves a picture of the window in one of its states, for the README and for checking the look.
// Usage: window-shot STATE OUT.png   (STATE: start | download-failed)
// The transfer's pictures come from the end-to-end update test (QUENMAR_SCREENSHOT_DIR).
#include <QApplication>

#include <cstdio>
#include <cstring>
#include <string>

#include "app/unit_maj.h"
#include "version/version.h"

namespace {

// Answers every box with OK, without a person.
class SilentUi : public toolkit::IModalUi {
    void ShowMessage(const QString&) override {}
    bool AskIgnoreError(const QString&) override { return true; }
    QString OpenFile(const QString&, const QString&) override { return {}; }
};

constexpr const char* kUsage = R"(usage: window-shot STATE OUT.png

Saves a picture of the updater window in one of its states as a PNG file.
STATE is start or download-failed. Without a display the offscreen platform draws it.

options:
  -h, --help     show this text
  --version      show the version

Exit status: 0 when the picture was saved, 1 when it could not be written, 2 for usage errors.
)";

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("window-shot %s\n", quenmar::kVersion);
            return 0;
        }
    }
    if (argc != 3) {
        std::fprintf(stderr, "window-shot: expected STATE and OUT.png; try --help\n");
        return 2;
    }
    const std::string state = argv[1];
    if (state != "start" && state != "download-failed") {
        std::fprintf(stderr,
                     "window-shot: unknown state %s (start or download-failed); try --help\n",
                     state.c_str());
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    SilentUi ui;
    // A closed loopback port: the download fails at once.
    TForm_Base* f = CreateForm({"unused", "127.0.0.1:9"}, {}, &ui);
    f->show();
    if (state == "download-failed") {
        f->Button_ReadyClick(nullptr);
        // The run goes on its own thread: until it offers the local file.
        while (!f->AwaitingFirmwareChoice() && !f->TerminateRequested())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    QCoreApplication::processEvents();
    const bool ok = f->grab().save(QString::fromLocal8Bit(argv[2]));
    delete f;
    return ok ? 0 : 1;
}
