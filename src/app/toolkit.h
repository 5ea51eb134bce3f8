// The window toolkit layer: the few operations the updater's window needs from Qt, with the
// semantics the workflow relies on (modal boxes, a message loop that ends on request, a central
// error box). Everything here runs on the GUI thread only; nothing here belongs to a run.
#pragma once

#include <QObject>
#include <QString>

class QWidget;

#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace toolkit {

// The program's name for people: the title of every box and dialog of the window.
inline constexpr const char* kDisplayName = "Update Quenmar Firmware";

// Modal parts of the toolkit, behind one interface so tests can answer them without a person.
class IModalUi {
public:
    virtual ~IModalUi() = default;
    // A modal box with one OK button; returns when dismissed. CR LF in the text breaks a line.
    virtual void ShowMessage(const QString& text) = 0;
    // The same box after a failure: `details` (the cause, the URL or port, the line or block)
    // sits behind its "Show Details..." button. Without a place for details, the plain box.
    virtual void ShowMessage(const QString& text, const QString& details) {
        (void)details;
        ShowMessage(text);
    }
    // The error box with OK and Cancel; true means OK (go on).
    virtual bool AskIgnoreError(const QString& text) = 0;
    // A modal file-open dialog; returns the chosen full path, or an empty text when cancelled.
    virtual QString OpenFile(const QString& filter, const QString& defaultExt) = 0;
    // A modal question with Yes and No, No being the default; true means Yes. Without a person
    // to ask, the default stands.
    virtual bool Confirm(const QString& text) {
        (void)text;
        return false;
    }
};

// The real boxes and dialogs.
IModalUi& ModalUi();

// The message box with one OK button, or after a failure with its cause behind
// "Show Details..." (none when `details` is empty).
void ShowMessage(IModalUi& ui, const std::string& text, const std::string& details = {});

// Shows a top-level window centred on its screen, as the message loop does with the main window.
void ShowCentred(QWidget* window);

// Runs the message loop until `terminated` holds, looked at whenever control comes back to the
// loop (a window that asks for its end wakes the loop). Returns 0.
int RunMessageLoop(const std::function<bool()>& terminated);

// The text of the error box for an error that escaped a handler.
QString ErrorBoxText(const QString& message);
// Reports an escaped error in `ui`'s error box; Cancel ends the process at once.
void ReportError(IModalUi& ui, const std::string& message);
// What Cancel in the error box does (tests may replace it; default: end the process at once).
void SetKillHandler(std::function<void()> kill);

// The message of an error caught with catch (...): what() of a std::exception, otherwise
// "Unknown error".
std::string ErrorText(const std::exception_ptr& error);

// The file-open dialog component.
class TOpenDialog : public QObject {
    Q_OBJECT
public:
    // `ui` answers the dialog (nullptr: the real one).
    explicit TOpenDialog(QObject* owner = nullptr, IModalUi* ui = nullptr)
        : QObject(owner), ui_(ui) {}
    QString Filter;      // "description|pattern"
    QString DefaultExt;  // e.g. ".hex"
    QString FileName;    // full path after Execute, empty when cancelled
    bool Execute();      // true when a file was chosen

private:
    IModalUi* ui_;
};

}  // namespace toolkit
