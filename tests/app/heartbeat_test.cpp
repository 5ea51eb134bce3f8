// The window through the slow cases of a run: ports that take long to open at start-up, a
// download whose server stalls after its headers, a working folder held by another run, and a
// device that answers each block after 5 s.
// Each must end as specified while the window goes on handling its events: a heartbeat on the
// GUI thread measures the longest time between two of its ticks. On a quiet machine that is the
// timer's own 10-20 ms; the bound below leaves room for a loaded test machine and still fails on
// a window that waits for any part of the run (each wait here lasts 3 s or more).
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QEvent>
#include <QGroupBox>
#include <QPushButton>
#include <QTimer>
#include <atomic>
#include <fstream>
#include <iostream>
#include <optional>
#include <thread>

#include "firmware/pex_writer.h"
#include "net/http_client.h"
#include "platform/working_folder.h"
#include "serial_window.h"
#include "support/hex_records.h"
#include "support/loopback_port.h"
#include "support/memory_line.h"

namespace {

constexpr const char* kPassphrase = "t3st!";

// Ticks every 10 ms on the GUI thread and keeps the longest time between two ticks.
class Heartbeat {
  public:
    Heartbeat() {
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout,
                         [this] { longest_ = std::max(longest_, clock_.restart()); });
        clock_.start();
        timer_.start(10);
    }
    qint64 LongestGapMs() const { return std::max(longest_, clock_.elapsed()); }

  private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 longest_ = 0;
};

constexpr qint64 kLongestGapMs = 1000;

void Report(const char* what, const Heartbeat& beat) {
    std::cout << "[ HEARTBEAT] " << what << ": longest gap on the GUI thread "
              << beat.LongestGapMs() << " ms\n";
    EXPECT_LT(beat.LongestGapMs(), kLongestGapMs) << what;
}

using HeartbeatTest = SerialWindowTest;

// Counts the paint events a widget gets.
class PaintCounter : public QObject {
  public:
    int count = 0;

  protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++count;
        return false;
    }
};

// Every port of the start-up scan takes 1.5 s to open (a line in memory: a real port cannot be
// made slow on demand). The window is up, paints and answers at once, from before its creation
// on: "Ready to update !" clicked during the scan shows panel 2 at once, and the run waits for the
// scan on the engine's thread and then goes on as after it (here: the download fails, the local
// file is offered). The port list comes from the scan.
TEST_F(HeartbeatTest, PortsSlowToOpenAtStartUp) {
    setenv("QUENMAR_SERIAL_PORTS", "M1,M2,M3", 1);  // the fixture's TearDown takes it away
    UpdaterConfig config{kPassphrase, "127.0.0.1:" + std::to_string(ClosedPort())};
    std::shared_ptr<std::atomic<int>> opens;
    config.makeLine = [&opens] {
        auto line = std::make_unique<MemoryLine>();
        line->ports = {"M1", "M2", "M3"};
        line->openDelay = 1500ms;
        opens = line->opens;
        return std::unique_ptr<IDeviceLine>(std::move(line));
    };
    const QStringList listed = SystemPorts() + QStringList{"M1", "M2", "M3"};
    Heartbeat beat;  // FormCreate itself must not wait for the ports
    Create(config);
    std::vector<std::string> heard;
    form->Events.Subscribe([&heard](const quenmar::update::Event& e) {
        if (std::holds_alternative<quenmar::update::Prepared>(e)) heard.push_back("prepared");
        if (const auto* step = std::get_if<quenmar::update::StepEntered>(&e))
            heard.push_back("step " + std::to_string(step->step));
    });
    PaintCounter paints;
    form->Button_Ready->installEventFilter(&paints);
    ASSERT_TRUE(PumpUntil([&] { return paints.count > 0; }));
    EXPECT_FALSE(form->Prepared()) << "painted only after the scan";
    QTimer::singleShot(20, form, [this] { form->Button_Ready->click(); });
    ASSERT_TRUE(PumpUntil([&] { return form->GroupBox_File->isVisible(); }));
    EXPECT_FALSE(form->Prepared()) << "the click was handled only after the scan";
    EXPECT_EQ(form->Label_Message1->Caption(), "Downloading file...");
    const bool offered = PumpUntil([&] { return form->AwaitingFirmwareChoice(); }, 30000ms);
    Report("ports slow to open at start-up (1.5 s each)", beat);
    ASSERT_TRUE(offered);
    EXPECT_EQ(heard, (std::vector<std::string>{"prepared", "step 2"}));
    EXPECT_EQ(ComboItems(), listed);
    const auto prepared = events.Last<quenmar::update::Prepared>();
    ASSERT_TRUE(prepared.has_value());
    EXPECT_EQ(prepared->usable, (std::vector<std::string>{"M1", "M2", "M3"}));
    EXPECT_EQ(opens->load(), listed.size()) << "one scan";
    EXPECT_EQ(ui.messages.size(), 1);  // the download's failure
    EXPECT_TRUE(ui.errors.isEmpty());
}

// The server answers with its headers, then sends nothing: the stall limit ends the request and
// the download counts as a network failure.
TEST_F(HeartbeatTest, StalledDownload) {
    LoopbackListener listener(1);
    std::atomic<bool> done{false};
    std::thread server([&] {
        const int fd = accept(listener.Fd(), nullptr, nullptr);
        if (fd < 0) return;
        char request[2048];
        if (read(fd, request, sizeof request) < 0) return;
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
            "Content-Length: 4096\r\n\r\n";
        if (write(fd, head.data(), head.size()) < 0) return;
        while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        close(fd);
    });
    UpdaterConfig config{kPassphrase, "127.0.0.1:" + std::to_string(listener.Port())};
    config.limits.downloadStall = std::chrono::milliseconds(3000);
    Create(config);
    PumpFor(300ms);  // the window's first paint is not part of the run
    Heartbeat beat;
    QTimer::singleShot(20, form, [this] { form->Button_Ready->click(); });
    const bool ended = PumpUntil([&] { return form->AwaitingFirmwareChoice(); }, 30000ms);
    Report("stalled download (3 s stall limit)", beat);
    done = true;
    listener.Shutdown();
    server.join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ui.messages, QStringList{"Problem with internet download firmware file\r\n"
                                       "Try to use local firmware file."});
    EXPECT_TRUE(form->Button_LoadFile->isVisible());
}

// Another run holds the working folder past the lock's wait: the load stops with the error box.
TEST_F(HeartbeatTest, HeldWorkingFolder) {
    UpdaterConfig config{kPassphrase, "127.0.0.1:" + std::to_string(ClosedPort())};
    config.limits.lockWait = std::chrono::milliseconds(3000);
    Create(config);
    form->Button_ReadyClick(nullptr);  // the download fails: "Load file" is offered
    ASSERT_TRUE(PumpUntil([&] { return form->AwaitingFirmwareChoice(); }));
    ASSERT_EQ(ui.messages.size(), 1);
    const std::string path = home.File("fw.pex");
    {
        std::ofstream out(path, std::ios::binary);
        out << EncodePexText(
            testsupport::HexDataRecords(testsupport::BytesOf(200, [](int i) { return i; })),
            kPassphrase);
    }
    WorkFolder other{HomePath() + "QuenmarData/UpDate/", false};
    std::optional<WorkFolderLock> held(std::in_place, other);
    ui.openFiles.push_back(QString::fromStdString(path));
    PumpFor(300ms);  // the window's first paint is not part of the run
    Heartbeat beat;
    QTimer::singleShot(20, form, [this] { form->Button_LoadFile->click(); });
    const bool ended = PumpUntil([&] { return !ui.errors.isEmpty(); }, 30000ms);
    PumpFor(100ms);  // the box came: the window still answers after it
    Report("working folder held (3 s lock wait)", beat);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ui.errors[0].startsWith("another update is using ")) << ui.errors[0].toStdString();
    EXPECT_EQ(events.Count<quenmar::update::FirmwareReady>(), 0);  // no image
}

// Every block is answered 5 s after it arrives: the whole update still completes.
TEST_F(HeartbeatTest, DeviceAnsweringEachBlockAfterFiveSeconds) {
    CreateWithSim({"--ack-delay", "5000"});
    LoadTestImage(2);
    PumpFor(300ms);  // the window's first paint is not part of the run
    Heartbeat beat;
    QTimer::singleShot(20, form, [this] { StartSearch(); });
    const bool ended = AwaitTransferEnd(60000ms);
    Report("device answering each block after 5 s (2 blocks)", beat);
    ASSERT_TRUE(ended) << sim->Log();
    EXPECT_EQ(ui.messages, QStringList{"Update completed !"});
    ASSERT_EQ(sim->Wait(5000ms), DeviceSim::kOk) << sim->Log();
    EXPECT_EQ(sim->ReceivedImage(), ImageBytes());
}

}  // namespace
