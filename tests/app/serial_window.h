// Fixture for window tests on a real serial line: the window's port list is the system's
// ports plus the names the test puts in QUENMAR_SERIAL_PORTS before the window is created.
#pragma once

#include <QComboBox>
#include <QStringList>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "serial/serial_line.h"
#include "serial_peers.h"
#include "window_fixture.h"

// Readable failure output for Qt texts.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QStringList& list, std::ostream* os) {
    *os << '{';
    for (const QString& text : list) {
        PrintTo(text, os);
        *os << (&text == &list.last() ? "" : ", ");
    }
    *os << '}';
}

class SerialWindowTest : public WindowTest {
  protected:
    void TearDown() override {
        WindowTest::TearDown();  // the window closes its port before the peers go away
        sim.reset();
        pty.reset();
        unsetenv("QUENMAR_SERIAL_PORTS");
    }

    // Creates the window with `ports` as the extra port names and records the status texts.
    TForm_Base* CreateWithPorts(const std::string& ports) {
        setenv("QUENMAR_SERIAL_PORTS", ports.c_str(), 1);
        Create();
        QObject::connect(form->Label_Comment3, &TLabel::captionChanged,
                         [this](const QString& c) { comment3 << c; });
        QObject::connect(form->Label_Message, &TLabel::captionChanged,
                         [this](const QString& c) { message << c; });
        return form;
    }
    TForm_Base* CreateWithSim(std::vector<std::string> options) {
        sim = std::make_unique<DeviceSim>(std::move(options));
        return CreateWithPorts(sim->Path());
    }

    // A firmware image of `blocks` 128-byte blocks whose bytes differ from block to block, as
    // step 2 would leave it.
    void LoadTestImage(int blocks) {
        image.resize(static_cast<std::size_t>(blocks) * 128);
        for (std::size_t i = 0; i < image.size(); ++i)
            image[i] = static_cast<std::uint8_t>(i * 7 + i / 128);
    }
    // The image the run sends: the one step 2 made, as its event told it, or else the one the
    // test handed over.
    std::vector<std::uint8_t> ImageBytes() const {
        const std::vector<std::uint8_t> ready = events.Image();
        return ready.empty() ? image : ready;
    }

    // Step 2 has succeeded with the test image: the run goes on with step 3, the search.
    void StartSearch() { form->StartWithImage(image); }
    // Waits until the run has ended (a transfer always ends the program).
    bool AwaitTransferEnd(std::chrono::milliseconds limit) { return AwaitRunEnd(limit); }
    // The engine's search / bootloader wait is going on.
    bool Searching() const {
        return !form->RunEnded() && form->Stage() == quenmar::update::Stage::Search;
    }
    bool WaitingForBootloader() const {
        return !form->RunEnded() && form->Stage() == quenmar::update::Stage::Bootloader;
    }
    // The system's own ports, which the window lists before the test's names.
    static QStringList SystemPorts() {
        const char* saved = std::getenv("QUENMAR_SERIAL_PORTS");
        const std::string keep = saved ? saved : "";
        unsetenv("QUENMAR_SERIAL_PORTS");
        const QString text = QString::fromStdString(GetSerialPortNames());
        if (saved) setenv("QUENMAR_SERIAL_PORTS", keep.c_str(), 1);
        return text.isEmpty() ? QStringList() : text.split(',');
    }
    QStringList ComboItems() const {
        QStringList items;
        for (int i = 0; i < form->ComboBox_SerialPorts->count(); ++i)
            items << form->ComboBox_SerialPorts->itemText(i);
        return items;
    }

    std::vector<std::uint8_t> image;  // the image LoadTestImage made
    std::unique_ptr<DeviceSim> sim;
    std::unique_ptr<Pty> pty;
    QStringList comment3;  // captions of Label_Comment3, in order
    QStringList message;   // captions of Label_Message, in order
};
