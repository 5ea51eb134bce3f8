// The window toolkit layer: the few operations the updater's handlers need from Qt, with the
// semantics the workflow relies on (blocking pauses, a termination flag, a central error box).
// Everything here runs on the GUI thread only.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

class QWidget;

#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace toolkit {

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

// Installs the modal UI (nullptr restores the real dialogs). The caller keeps ownership.
void SetModalUi(IModalUi* ui);
IModalUi& ModalUi();

// Runs every queued event (paint, input, timer ticks, calls handed over by worker threads).
void ProcessMessages();
// Blocks the GUI thread for `ms` milliseconds; runs no events.
void Pause(int ms);
// Modal message box with one OK button.
void ShowMessage(const std::string& text);
// The box after a failure, with its cause behind "Show Details..." (none when `details` is empty).
void ShowMessage(const std::string& text, const std::string& details);

// Sets the termination flag and returns; the message loop ends when control comes back to it.
void Terminate();
bool TerminateRequested();
// Clears the flag (tests only: one process may run several windows).
void ResetTermination();

// Shows a top-level window centred on its screen, as the message loop does with the main window.
void ShowCentred(QWidget* window);

// Runs the message loop until termination is requested. Returns 0.
int RunMessageLoop();

// The text of the error box for an error that escaped a handler.
QString ErrorBoxText(const QString& message);
// Reports an escaped error: dropped after a termination request, otherwise the error box;
// Cancel ends the process at once.
void ReportError(const std::string& message);
// What Cancel in the error box does (tests may replace it; default: end the process at once).
void SetKillHandler(std::function<void()> kill);

// The message of an error caught with catch (...): what() of a std::exception, otherwise
// "Unknown error".
std::string ErrorText(const std::exception_ptr& error);

// Runs a handler the toolkit calls (click, tick, creation) and reports whatever escapes it.
template <class F>
void Guarded(F&& handler) {
    try {
        handler();
    } catch (...) {
        ReportError(ErrorText(std::current_exception()));
    }
}

// A timer with the workflow's semantics: Enabled true on a stopped timer starts the period
// afresh, false stops it (a tick already due included), writing the current value changes
// nothing, and missed ticks never pile up.
class TTimer : public QObject {
    Q_OBJECT
public:
    explicit TTimer(QObject* owner = nullptr);
    int Interval() const { return timer_.interval(); }
    void SetInterval(int ms);
    bool Enabled() const { return enabled_; }
    void SetEnabled(bool enabled);
    std::function<void(QObject* sender)> OnTimer;

private:
    void Tick();
    QTimer timer_;
    bool enabled_ = false;
};

// The file-open dialog component.
class TOpenDialog : public QObject {
    Q_OBJECT
public:
    explicit TOpenDialog(QObject* owner = nullptr) : QObject(owner) {}
    QString Filter;      // "description|pattern"
    QString DefaultExt;  // e.g. ".hex"
    QString FileName;    // full path after Execute, empty when cancelled
    bool Execute();      // true when a file was chosen
};

}  // namespace toolkit
