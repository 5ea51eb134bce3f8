/*
 * Puts the toolkit's modal boxes, file dialog, message loop and error box on Qt. The real boxes
 * are a function-local static built on first use. Texts written with CR LF become LF before Qt
 * shows them. ReportError joins ErrorBoxText, the OK/Cancel box and the kill handler: OK returns
 * to the caller; Cancel runs the handler from SetKillHandler or, with none set, ends the process
 * with _Exit(1).
 */
#include "app/toolkit.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QWidget>

#include <cstdlib>

namespace toolkit {
namespace {

// Qt wants line breaks as LF; the system's texts use CR LF.
QString DisplayText(const QString& text) {
    QString t = text;
    // Only CR LF pairs change; a lone CR or LF stays as it is.
    t.replace("\r\n", "\n");
    return t;
}

// The program's name as the desktop entry and the package give it. It titles the boxes
// instead of the executable's name; it is not set as Qt's application display name, which
// the platform would append to the main window's designed title.
QString BoxTitle() { return QString::fromUtf8(kDisplayName); }

class QtModalUi final : public IModalUi {
public:
    void ShowMessage(const QString& text) override { ShowMessage(text, QString()); }
    void ShowMessage(const QString& text, const QString& details) override {
        // With no active window the parent is null and the box is top-level.
        QMessageBox box(QMessageBox::NoIcon, BoxTitle(),
                        DisplayText(text), QMessageBox::Ok, QApplication::activeWindow());
        if (!details.isEmpty()) box.setDetailedText(DisplayText(details));
        box.exec();
    }
    bool AskIgnoreError(const QString& text) override {
        QMessageBox box(QMessageBox::Critical, BoxTitle(),
                        DisplayText(text), QMessageBox::Ok | QMessageBox::Cancel,
                        QApplication::activeWindow());
        // Any answer other than OK, Cancel or Escape included, counts as false.
        return box.exec() == QMessageBox::Ok;
    }
    bool Confirm(const QString& text) override {
        QMessageBox box(QMessageBox::Warning, BoxTitle(),
                        DisplayText(text), QMessageBox::Yes | QMessageBox::No,
                        QApplication::activeWindow());
        // No is the default, so Enter declines.
        box.setDefaultButton(QMessageBox::No);
        return box.exec() == QMessageBox::Yes;
    }
    QString OpenFile(const QString& filter, const QString& defaultExt) override {
        QFileDialog dialog(QApplication::activeWindow());
        dialog.setFileMode(QFileDialog::AnyFile);  // the chosen file need not exist
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        dialog.setNameFilter(filter);
        QString ext = defaultExt;
        if (ext.startsWith('.')) ext.remove(0, 1);
        // Qt's suffix has no dot, so ".hex" becomes "hex"; it is added only to a typed name that
        // has no suffix.
        dialog.setDefaultSuffix(ext);
        // A cancelled dialog or an empty selection gives an empty path.
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
        return dialog.selectedFiles().first();
    }
};

QtModalUi& RealUi() {
    static QtModalUi ui;
    return ui;
}

// Empty until SetKillHandler is called.
std::function<void()> gKill;

}  // namespace

IModalUi& ModalUi() { return RealUi(); }


void ShowMessage(IModalUi& ui, const std::string& text, const std::string& details) {
    // Empty details take the one-argument overload, so a box without a details button is shown.
    if (details.empty()) {
        ui.ShowMessage(QString::fromStdString(text));
        return;
    }
    ui.ShowMessage(QString::fromStdString(text), QString::fromStdString(details));
}

void ShowCentred(QWidget* window) {
    if (QScreen* screen = window->screen()) {
        const QRect area = screen->availableGeometry();
        // Example: an available area of 1920x1040 at the origin has its centre at (959,519); a
        // 314x149 window moves to (802,445).
        window->move(area.center() - QPoint(window->width() / 2, window->height() / 2));
    }
    window->show();
}

int RunMessageLoop(const std::function<bool()>& terminated) {
    while (!terminated()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return 0;
}

QString ErrorBoxText(const QString& message) {
    QString text = message;
    // "Port lost" gains a period; "Done." stays as it is.
    if (!text.endsWith('.')) text += '.';
    return text + "\r\n\r\nPress OK to ignore and risk data corruption.\r\nPress Cancel to kill the program.";
}

std::string ErrorText(const std::exception_ptr& error) {
    try {
        // Rethrown only to reach what(); an exception not derived from std::exception gets the
        // fixed text.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown error";
    }
}

void SetKillHandler(std::function<void()> kill) { gKill = std::move(kill); }

void ReportError(IModalUi& ui, const std::string& message) {
    if (ui.AskIgnoreError(ErrorBoxText(QString::fromStdString(message)))) return;
    if (gKill) {
        gKill();
        return;
    }
    // _Exit ends the process without destructors or atexit handlers.
    std::_Exit(1);
}

bool TOpenDialog::Execute() {
    // "Firmware pex|*.pex" becomes Qt's "Firmware pex (*.pex)".
    QString filter = Filter;
    const int bar = filter.indexOf('|');
    // Only the first bar splits: "A|b|c" becomes "A (b|c)"; a filter with no bar passes unchanged.
    if (bar >= 0) filter = filter.left(bar) + " (" + filter.mid(bar + 1) + ")";
    FileName = (ui_ ? *ui_ : ModalUi()).OpenFile(filter, DefaultExt);
    return !FileName.isEmpty();
}

}  // namespace toolkit
