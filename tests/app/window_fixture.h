// Shared fixture for tests that drive the real window on Qt's offscreen platform.
#pragma once

#include <QApplication>
#include <QByteArray>
#include <QElapsedTimer>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <functional>
#include <string>

#include "app/toolkit.h"
#include "app/unit_maj.h"

// Answers the modal boxes the way a person would, and records what they showed.
class ScriptedUi : public toolkit::IModalUi {
public:
    QStringList messages;           // every ShowMessage text, in order
    QStringList errors;             // every error box text
    bool answerOk = true;           // the error box answer
    std::deque<QString> openFiles;  // answers of the file dialog; empty text = cancel
    std::function<void(const QString&)> onMessage;  // runs inside the modal message
    QStringList questions;          // every Confirm text
    bool answerYes = true;          // the Confirm answer

    void ShowMessage(const QString& text) override {
        messages << text;
        if (onMessage) onMessage(text);
    }
    bool AskIgnoreError(const QString& text) override {
        errors << text;
        return answerOk;
    }
    bool Confirm(const QString& text) override {
        questions << text;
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

// Runs Qt events until `done` holds or `ms` milliseconds have passed; returns done().
inline bool PumpUntil(const std::function<bool()>& done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        TestApp();
        ASSERT_TRUE(home.isValid());
        setenv("HOME", home.path().toLocal8Bit().constData(), 1);
        setenv("XDG_CONFIG_HOME", (home.path() + "/.config").toLocal8Bit().constData(), 1);
        ResetRunState();
        toolkit::SetModalUi(&ui);
        toolkit::SetKillHandler([this] { ++kills; });
    }
    void TearDown() override {
        delete form;
        form = nullptr;
        toolkit::SetModalUi(nullptr);
        toolkit::SetKillHandler(nullptr);
        ResetRunState();
    }
    TForm_Base* Create(UpdaterConfig config = {"k7p3&", "127.0.0.1:1"}) {
        form = CreateForm(std::move(config));
        form->show();
        return form;
    }
    std::string HomePath() const { return home.path().toStdString() + "/"; }

    QTemporaryDir home;
    ScriptedUi ui;
    TForm_Base* form = nullptr;
    int kills = 0;
};
