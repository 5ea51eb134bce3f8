// Shared fixture for tests that drive the real window on Qt's offscreen platform.
#pragma once

#include <QApplication>
#include <QByteArray>
#include <QComboBox>
#include <QGroupBox>
#include <QPushButton>
#include <QStringList>

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <functional>
#include <string>

#include "app/toolkit.h"
#include "support/pump.h"
#include "support/temp_dir.h"
#include "app/unit_maj.h"
#include "run_events.h"

// Answers the modal boxes the way a person would, and records what they showed.
class ScriptedUi : public toolkit::IModalUi {
public:
    QStringList messages;           // every ShowMessage text, in order
    QStringList details;            // each message's details ("Show Details..."), empty if none
    QStringList errors;             // every error box text
    bool answerOk = true;           // the error box answer
    std::deque<QString> openFiles;  // answers of the file dialog; empty text = cancel
    std::function<void(const QString&)> onMessage;  // runs inside the modal message
    QStringList questions;          // every Confirm text
    bool answerYes = true;          // the Confirm answer
    std::function<void()> onConfirm;  // runs inside the question

    void ShowMessage(const QString& text) override { ShowMessage(text, QString()); }
    void ShowMessage(const QString& text, const QString& detail) override {
        messages << text;
        details << detail;
        if (onMessage) onMessage(text);
    }
    bool AskIgnoreError(const QString& text) override {
        errors << text;
        return answerOk;
    }
    bool Confirm(const QString& text) override {
        questions << text;
        if (onConfirm) onConfirm();
        return answerYes;
    }
    QString OpenFile(const QString&, const QString&) override {
        if (openFiles.empty()) return {};
        QString f = openFiles.front();
        openFiles.pop_front();
        return f;
    }
};

inline QApplication& TestApp() {
    static int argc = 1;
    static char name[] = "quenmar-tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        return new QApplication(argc, argv);
    }();
    return *app;
}

using namespace std::chrono_literals;

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        TestApp();
        setenv("HOME", home.Path().c_str(), 1);
        setenv("XDG_CONFIG_HOME", home.File(".config").c_str(), 1);
        toolkit::SetKillHandler([this] { ++kills; });
    }
    void TearDown() override {
        delete form;
        form = nullptr;
        toolkit::SetKillHandler(nullptr);
    }
    // A window answered by `ui`, its events (those of its creation too) heard in `events`.
    TForm_Base* Create(UpdaterConfig config = {"k7p3&", "127.0.0.1:1"}) {
        events.Clear();
        form = CreateForm(std::move(config), events.Listener(), &ui);
        form->show();
        return form;
    }
    // The engine's preparation, which the window begins as it opens (the port scan and the
    // working folder), has come to the window: its port list and working folder are known.
    bool AwaitPrepared(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return PumpUntil([this] { return form->Prepared(); }, limit);
    }
    // The run has ended and the window asked for the program's end (its clean-up included).
    bool AwaitRunEnd(std::chrono::milliseconds limit) {
        return PumpUntil([this] { return form->TerminateRequested() && form->RunEnded(); },
                         limit);
    }
    std::string HomePath() const { return home.WithSeparator(); }
    // The step whose panel the window shows, 1 to 4: the panels lie on one another, a later
    // one above (a run started with an image in hand leaves panel 1 under panel 3).
    int ShownPanel() const {
        const QGroupBox* panels[] = {form->GroupBox_Intro, form->GroupBox_File,
                                     form->GroupBox_Connexion, form->GroupBox_Update};
        for (int i = 3; i >= 0; --i)
            if (!panels[i]->isHidden()) return i + 1;
        return 0;
    }
    // Manual mode as the window shows it: the port drop-down and Connect instead of the bar.
    bool ManualModeShown() const {
        return !form->ComboBox_SerialPorts->isHidden() && !form->Button_Connect->isHidden() &&
               form->ColorProgress_Connexion->isHidden();
    }

    TempDir home;
    ScriptedUi ui;
    RunEvents events;  // what the window's run said, as the window published it
    TForm_Base* form = nullptr;
    int kills = 0;
};
