// Saves a picture of the window in one of its states, for the README and for checking the look.
// Usage: window-shot STATE OUT.png   (STATE: start | download-failed)
// The transfer's pictures come from the end-to-end update test (QUENMAR_SCREENSHOT_DIR).
#include <QApplication>

#include <cstdio>
#include <string>

#include "app/unit_maj.h"

namespace {

// Answers every box with OK, without a person.
class SilentUi : public toolkit::IModalUi {
    void ShowMessage(const QString&) override {}
    bool AskIgnoreError(const QString&) override { return true; }
    QString OpenFile(const QString&, const QString&) override { return {}; }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: window-shot start|download-failed OUT.png\n");
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    SilentUi ui;
    toolkit::SetModalUi(&ui);
    const std::string state = argv[1];
    // A closed loopback port: the download fails at once.
    TForm_Base* f = CreateForm({"unused", "127.0.0.1:9"});
    f->show();
    if (state == "download-failed") {
        f->Button_ReadyClick(nullptr);
    } else if (state != "start") {
        std::fprintf(stderr, "unknown state %s\n", state.c_str());
        return 2;
    }
    QCoreApplication::processEvents();
    const bool ok = f->grab().save(QString::fromLocal8Bit(argv[2]));
    delete f;
    return ok ? 0 : 1;
}
