// Terminal front of the update: answers the window's modal boxes, prints the steps, the loader's
// log lines and the transfer's progress, and keeps the outcome.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <cstdio>
#include <functional>
#include <string>

#include "app/toolkit.h"

class TForm_Base;

class FlashConsole : public QObject, public toolkit::IModalUi {
    Q_OBJECT
public:
    explicit FlashConsole(bool terminal) : terminal_(terminal) {}

    // Watches the window's captions, progress and state.
    void Attach(TForm_Base* form, bool manualPort, const std::string& portName);

    void ShowMessage(const QString& text) override;
    bool AskIgnoreError(const QString& text) override;
    QString OpenFile(const QString&, const QString&) override { return localFile; }

    // Reports the failure on standard error (the detail, when given, on a second line) and ends
    // the run; only the first failure is reported.
    void Fail(const std::string& reason, const std::string& detail = {});
    bool Succeeded() const { return succeeded_ && !failed_; }
    bool Failed() const { return failed_; }
    // Every block went out, but the device confirmed none of it.
    bool Unconfirmed() const { return unconfirmed_ && !failed_; }

    // Stops the run where it is, as a close of the window would (the port closes, a transfer
    // ends at its next block boundary with CAN CAN), and keeps where that was. From then on
    // nothing else is reported.
    void Stop(int signal);
    bool Stopped() const { return stopped_; }
    // One line: which signal, where the run stopped and whether the device stays in its
    // bootloader. Call once the message loop has ended.
    std::string StopLine() const;
    // Set once a stop signal has come, even before Stop runs (the download notices it first).
    std::function<bool()> stopPending;

    QString localFile;  // the --file answer of the open dialog
    // Second line for a failure to get the firmware that the loader has no diagnostic for (the
    // download's URL).
    std::string failureHint;

private:
    void Say(const std::string& text);
    void Progress(int sent, int total);
    void Watch();
    std::string Detail() const;

    TForm_Base* form_ = nullptr;
    bool terminal_;
    bool manualPort_ = false;
    std::string portName_;
    bool succeeded_ = false;
    bool failed_ = false;
    bool unconfirmed_ = false;
    bool stopped_ = false;
    int stopSignal_ = 0;
    std::string stoppedWhere_;
    bool stoppedInBootloader_ = false;
    bool stoppedInTransfer_ = false;
    bool progressLineOpen_ = false;
    int lastPlainDecile_ = -1;
    std::string firstLoaderError_;  // the first "> ... error ..." log line, without "> "
    QElapsedTimer transferClock_;
};
