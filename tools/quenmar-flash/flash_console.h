// Terminal view of the update: prints the steps, the loader's log lines, the transfer's
// progress and the outcome from the run's typed events, and answers the window's modal boxes
// without a person (OK, and the --file answer for the open dialog).
#pragma once

#include <QElapsedTimer>
#include <QString>

#include <cstdio>
#include <string>

#include "app/toolkit.h"
#include "app/update_events.h"

class FlashConsole : public toolkit::IModalUi {
public:
    explicit FlashConsole(bool terminal) : terminal_(terminal) {}

    // `manualPort`: the run connects to `portName` instead of searching.
    void SetPort(bool manualPort, const std::string& portName);
    // Takes one event of the run (subscribe it before the window's creation handler runs).
    void On(const quenmar::update::Event& event);

    // The boxes need no answer here: the events have said what happened.
    void ShowMessage(const QString&) override {}
    bool AskIgnoreError(const QString&) override { return true; }
    QString OpenFile(const QString&, const QString&) override { return localFile; }

    // Reports the failure on standard error (the detail, when given, on a second line) and ends
    // the run; only the first failure is reported.
    void Fail(const std::string& reason, const std::string& detail = {});
    bool Succeeded() const { return succeeded_ && !failed_; }
    bool Failed() const { return failed_; }

    QString localFile;  // the --file answer of the open dialog
    // Second line for a failure to get the firmware that the loader has no diagnostic for (the
    // download's URL).
    std::string failureHint;

private:
    void OnOutcome(const quenmar::update::Outcome& outcome);
    void Say(const std::string& text);
    void Progress(int sent, int total);

    bool terminal_;
    bool manualPort_ = false;
    std::string portName_;
    bool succeeded_ = false;
    bool failed_ = false;
    bool progressLineOpen_ = false;
    int lastPlainDecile_ = -1;
    QElapsedTimer transferClock_;
};
