// Shared fixture for tests that drive the real window on Qt's offscreen platform.
#pragma once

#include <QApplication>
#include <QByteArray>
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
    TForm_Base* Create(UpdaterConfig config = {"k7p3&", "127.0.0.1:1"}) {
        form = CreateForm(std::move(config), {}, &ui);
        form->show();
        return form;
    }
    // The run has ended and the window asked for the program's end (its clean-up included).
    bool AwaitRunEnd(std::chrono::milliseconds limit) {
        return PumpUntil([this] { return form->TerminateRequested() && form->RunEnded(); },
                         limit);
    }
    std::string HomePath() const { return home.WithSeparator(); }

    TempDir home;
    ScriptedUi ui;
    TForm_Base* form = nullptr;
    int kills = 0;
};
