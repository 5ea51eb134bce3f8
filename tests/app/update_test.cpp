// Step 4 through the real window, the real serial component and the device simulator on a
// pseudo-terminal: the whole update from one click, the receiver's answers, a bootloader that
// never asks for data, and closing the window during the transfer.
//
// Not driven here: an empty image. Step 2 refuses a firmware file without data, so the window
// never reaches the sender with ImageSize 0 (the sender's own tests cover that case).
#include <httplib.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QGroupBox>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTimer>
#include <QWindow>
#include <QPixmap>
#include <QPushButton>
#include <cstdio>
#include <optional>
#include <thread>
#include <variant>

#include "firmware/pex_writer.h"
#include "history/history.h"
#include "serial_window.h"
#include "support/hex_records.h"

namespace {

constexpr const char* kPassphrase = "e2e-pass";
constexpr const char* kStays = "\r\nThe device stays in its bootloader; run the update again.";
// Pumping limits, far above the expected times: the search and the entry take about 3 s.
constexpr std::chrono::milliseconds kUpdateLimitMs{15000};

// Intel HEX data records of `count` bytes (byte i is i * 3) from address 0, 16 bytes each, then
// the end record.
std::vector<std::string> DataRecords(int count) {
    return testsupport::HexDataRecords(testsupport::BytesOf(count, [](int i) { return i * 3; }));
}

class UpdateTest : public SerialWindowTest {
  protected:
    std::vector<std::uint8_t> Received() {
        std::vector<std::uint8_t> bytes;
        EXPECT_TRUE(sim->Received(bytes)) << "the simulator wrote no image; log: " << sim->Log();
        return bytes;
    }
    // The progress values the update bar took, in order.
    void RecordProgress() {
        QObject::connect(form->ColorProgress_Update, &TColorProgress::changed,
                         [this](int progress, int) { progress_.push_back(progress); });
    }
    std::vector<int> progress_;
};

TEST_F(UpdateTest, WholeUpdateFromOneClick) {
    httplib::Server server;
    const int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    const std::string pex = EncodePexText(DataRecords(400), kPassphrase);  // 4 blocks once padded
    server.Get("/uploads/161121/quenmar.pex", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(pex, "application/octet-stream");
    });
    std::thread serving([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    sim = std::make_unique<DeviceSim>(std::vector<std::string>{});
    setenv("QUENMAR_SERIAL_PORTS", sim->Path().c_str(), 1);
    form = CreateForm({kPassphrase, "127.0.0.1:" + std::to_string(port)}, events.Listener(), &ui);
    form->show();
    QObject::connect(form->Label_Message, &TLabel::captionChanged,
                     [this](const QString& c) { message << c; });
    RecordProgress();
    // A picture of panel 4 in the middle of the transfer, for the documentation.
    const QString shots = qEnvironmentVariable("QUENMAR_SCREENSHOT_DIR");
    bool shot = false;
    QObject::connect(form->ColorProgress_Update, &TColorProgress::changed, [&](int progress, int) {
        if (progress != 2 || shots.isEmpty()) return;
        QDir().mkpath(shots);
        shot = form->grab().save(shots + "/updating.png");
    });
    if (!shots.isEmpty()) {
        // And the window as the user sees it behind the final message.
        ui.onMessage = [&](const QString& text) {
            if (text == "Update completed !") form->grab().save(shots + "/completed.png");
        };
    }

    form->Button_Ready->click();
    const bool ended = AwaitTransferEnd(kUpdateLimitMs);
    server.stop();
    serving.join();
    ASSERT_TRUE(ended) << "log: " << sim->Log();

    EXPECT_EQ(ui.messages, QStringList{"Update completed !"});
    EXPECT_EQ(form->Label_Message->Caption(), "Success !");
    EXPECT_EQ(message,
              (QStringList{"Waiting  bootloader...", "Updating in progress...", "Success !"}));
    EXPECT_EQ(form->Label_Comment3->Caption(), "Device connected !");
    EXPECT_TRUE(form->TerminateRequested());
    ASSERT_TRUE(events.Last<quenmar::update::FirmwareReady>());
    ASSERT_EQ(events.Last<quenmar::update::FirmwareReady>()->imageSize, 512);
    ASSERT_EQ(ImageBytes().size(), 512u);
    EXPECT_EQ(form->ColorProgress_Update->MaxValue(), 4);
    EXPECT_EQ(progress_,
              (std::vector<int>{0, 1, 2, 3, 4}));  // the range set, then one step a block
    EXPECT_EQ(form->ColorProgress_Update->Progress(), 4);
    EXPECT_EQ(events.BlocksSent(), 4);  // block 5 would be next
    EXPECT_EQ(events.Count<quenmar::update::BlockSent>(), 4);
    ASSERT_EQ(sim->Wait(5000ms), DeviceSim::kOk) << sim->Log();
    EXPECT_EQ(Received(), ImageBytes());
    EXPECT_EQ(ImageBytes()[399], 399 * 3 & 0xFF);
    EXPECT_EQ(ImageBytes()[400], 0xFF);  // the padding goes to the device as well
    // The hex view shows the image the device got.
    EXPECT_EQ(form->HexView_Bin->Data(),
              QByteArray(reinterpret_cast<const char*>(ImageBytes().data()), 512));
    // The run's one entry in the history, made from its result as it ended.
    const auto entries = quenmar::history::Store(quenmar::history::DefaultDatabasePath()).Query({});
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].program, "quenmar-updater");
    EXPECT_EQ(entries[0].outcome, "completed");
    EXPECT_EQ(entries[0].firmwareOrigin,
              "http://127.0.0.1:" + std::to_string(port) + "/uploads/161121/quenmar.pex");
    EXPECT_EQ(entries[0].firmwareSize, pex.size());
    EXPECT_EQ(entries[0].blocksSent, 4);
    EXPECT_EQ(entries[0].port, sim->Path());
    // The log page tells the whole run, and the final box carries it behind its details.
    const QString log = form->Memo->toPlainText();
    for (const QString& line :
         {QString("Step 2 - Firmware file"), QString("> BufferSize :  512"),
          QString("Firmware ready: 512 bytes from "), QString("Step 3 -  Device detect"),
          QString::fromStdString("Search pass 1: " + sim->Path() + ": "),
          QString::fromStdString("The device answered on " + sim->Path()),
          QString("Step 4 - Device Firmware update"),
          QString::fromStdString("Bootloader entry sent on " + sim->Path()),
          QString("Bootloader poll 1 of 20"),
          QString("The bootloader asked for data: sending 4 blocks (512 bytes)"),
          QString("Block 4 of 4 sent"),
          QString("Outcome: completed in the transfer: Update completed !")}) {
        EXPECT_TRUE(log.contains(line)) << line.toStdString() << "\n--- log:\n" << log.toStdString();
    }
    ASSERT_EQ(ui.details.size(), 1);
    EXPECT_TRUE(ui.details[0].startsWith("Log:\n")) << ui.details[0].toStdString();
    EXPECT_TRUE(ui.details[0].contains("Bootloader entry sent on")) << ui.details[0].toStdString();
    if (!shots.isEmpty()) {
        EXPECT_TRUE(shot) << "no screenshot saved in " << shots.toStdString();
    }
}

struct ReceiverCase {
    const char* name;
    std::vector<std::string> options;
    const char* failure;  // nullptr: the update succeeds (or goes out unconfirmed)
    int simExit;
    const char* simLog;  // a piece of the simulator's summary
    bool unconfirmed = false;  // the device took the image without ever answering
    int limitMs = static_cast<int>(kUpdateLimitMs.count());
};

void PrintTo(const ReceiverCase& c, std::ostream* os) {
    *os << c.name;
}

class ReceiverTest : public UpdateTest, public ::testing::WithParamInterface<ReceiverCase> {};

TEST_P(ReceiverTest, OutcomeFollowsTheReceiversAnswers) {
    const ReceiverCase& c = GetParam();
    CreateWithSim(c.options);
    LoadTestImage(4);
    StartSearch();
    ASSERT_TRUE(AwaitTransferEnd(std::chrono::milliseconds(c.limitMs))) << sim->Log();
    EXPECT_TRUE(message.contains("Updating in progress..."));
    if (c.unconfirmed) {
        EXPECT_EQ(ui.messages, QStringList{kSentUnconfirmedText});
        EXPECT_EQ(form->Label_Message->Caption(), "Sent, not confirmed");
        EXPECT_FALSE(message.contains("Success !"));
        EXPECT_EQ(form->ColorProgress_Update->Progress(), 4);
    } else if (c.failure == nullptr) {
        EXPECT_EQ(ui.messages, QStringList{"Update completed !"});
        EXPECT_EQ(form->Label_Message->Caption(), "Success !");
        EXPECT_EQ(form->ColorProgress_Update->Progress(), 4);
    } else {
        EXPECT_EQ(ui.messages, QStringList{QString("Update failed: ") + c.failure + kStays});
        // The details name the cause, the port and how far the transfer got.
        ASSERT_EQ(ui.details.size(), 1);
        EXPECT_TRUE(ui.details[0].contains(c.failure)) << ui.details[0].toStdString();
        EXPECT_TRUE(ui.details[0].contains(QString::fromStdString("Port: " + sim->Path())))
            << ui.details[0].toStdString();
        EXPECT_TRUE(ui.details[0].contains("Blocks sent: ")) << ui.details[0].toStdString();
        EXPECT_EQ(form->Label_Message->Caption(), "Update failed");
        EXPECT_FALSE(message.contains("Success !"));
        EXPECT_LT(form->ColorProgress_Update->Progress(), 4);
    }
    EXPECT_TRUE(form->TerminateRequested());
    EXPECT_EQ(sim->Wait(5000ms), c.simExit) << sim->Log();
    EXPECT_NE(sim->Log().find(c.simLog), std::string::npos) << sim->Log();
    if (c.failure == nullptr) {
        EXPECT_EQ(Received(), ImageBytes());
    } else {
        std::vector<std::uint8_t> none;
        EXPECT_FALSE(sim->Received(none)) << "a failed transfer left an image";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ReceiverTest,
    ::testing::Values(
        ReceiverCase{"NakOnce",
                     {"--nak-block", "2"},
                     nullptr,
                     DeviceSim::kOk,
                     "4 block(s), 512 byte(s) received, 1 duplicate(s), 1 refusal(s)"},
        ReceiverCase{"NakAlways",
                     {"--nak-always"},
                     "Block 1 refused 10 times",
                     DeviceSim::kCancelled,
                     "cancelled by the sender at block 1"},
        ReceiverCase{"CancelAtBlock2",
                     {"--cancel-at", "2"},
                     "Transfer cancelled by the device at block 2",
                     DeviceSim::kCancelled,
                     "cancelled at block 2"},
        // A bootloader that never answers still gets the image, but no success is claimed.
        ReceiverCase{"Silent",
                     {"--silent"},
                     nullptr,
                     DeviceSim::kOk,
                     "4 block(s), 512 byte(s) received",
                     true,
                     30000},
        // Every answer 3.5 s late (a slow flash write) and block 2 refused once: the whole image.
        ReceiverCase{"SlowAnswersAndARefusal",
                     {"--answer-delay", "3500", "--nak-block", "2"},
                     nullptr,
                     DeviceSim::kOk,
                     "4 block(s), 512 byte(s) received, 1 duplicate(s), 1 refusal(s)",
                     false,
                     60000},
        // The first answer waits for a long flash erase.
        ReceiverCase{"FirstAnswerAfterALongErase",
                     {"--first-answer-delay", "9000"},
                     nullptr,
                     DeviceSim::kOk,
                     "complete; 4 block(s)",
                     false,
                     30000},
        // The stale ACK makes it a receiver that answered twice: the line goes quiet before the
        // last block's second copy. As for every device, that copy is the one duplicate.
        ReceiverCase{"StaleAckAfterAResend",
                     {"--nak-block", "2", "--stale-ack"},
                     nullptr,
                     DeviceSim::kOk,
                     "4 block(s), 512 byte(s) received, 1 duplicate(s), 1 refusal(s)"},
        // Silent for two blocks, then answering: the two are out of step.
        ReceiverCase{"AnswersOnlyFromBlock3",
                     {"--answer-from", "3"},
                     "Sender and device out of step at block 3 (the device answered after "
                     "staying silent)",
                     DeviceSim::kCancelled,
                     "CAN CAN received",
                     false,
                     30000},
        ReceiverCase{
            "EotRefusedOnce", {"--nak-eot"}, nullptr, DeviceSim::kOk, "complete; 4 block(s)"},
        ReceiverCase{"HangUpAtBlock2",
                     {"--hangup-at", "2"},
                     "Device unplugged at block 2",
                     DeviceSim::kHungUp,
                     "hung up at block 2"}),
    [](const auto& info) { return std::string(info.param.name); });

// CRC-16/XMODEM, bit by bit, kept apart from the code under test.
std::uint16_t Crc16Xmodem(const std::uint8_t* data, int count) {
    std::uint16_t crc = 0;
    for (int i = 0; i < count; ++i) {
        crc ^= static_cast<std::uint16_t>(data[i] << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<std::uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
        }
    }
    return crc;
}

// What a sender writes for `blocks` blocks of `image` when nobody answers: the frames, then EOT.
std::string ExpectedWire(const std::vector<std::uint8_t>& image, int blocks) {
    std::string wire;
    for (int b = 1; b <= blocks; ++b) {
        const std::uint8_t* data = image.data() + (b - 1) * 128;
        const std::uint16_t crc = Crc16Xmodem(data, 128);
        wire += '\x01';
        wire += static_cast<char>(b & 0xFF);
        wire += static_cast<char>(255 - (b & 0xFF));
        wire.append(reinterpret_cast<const char*>(data), 128);
        wire += static_cast<char>(crc >> 8);
        wire += static_cast<char>(crc & 0xFF);
    }
    return wire + '\x04';
}

TEST_F(UpdateTest, OnlyAnUpperCaseCStartsTheTransferAndTheLineCarriesTheFrames) {
    pty = std::make_unique<Pty>();
    CreateWithPorts(pty->Path());
    LoadTestImage(2);
    StartSearch();
    bool answered = false;
    ASSERT_TRUE(PumpUntil(
        [&] {
            pty->Poll();
            if (!answered && pty->Received().find("$#\r\n") != std::string::npos) {
                pty->Write("##%");
                answered = true;
            }
            return pty->Received().find("$R\r\n~") != std::string::npos;
        },
        8000ms));

    // A lower-case "c" and other bytes are packets of their own that start nothing; the polls go
    // on.
    pty->Write("c");
    ASSERT_TRUE(PumpUntil(
        [&] {
            pty->Poll();
            return CountOf(pty->Received(), "TE") >= 2;
        },
        3000ms));
    pty->Write("x");
    PumpUntil([] { return false; }, 100ms);
    EXPECT_EQ(form->Label_Message->Caption(), "Waiting  bootloader...");
    EXPECT_TRUE(WaitingForBootloader());
    EXPECT_FALSE(form->TerminateRequested());

    pty->Poll();
    const std::size_t before = pty->Received().size();
    pty->Write("C");
    ASSERT_TRUE(AwaitTransferEnd(20000ms));
    PumpUntil(
        [&] {
            pty->Poll();
            return pty->Received().size() >= before + ExpectedWire(ImageBytes(), 2).size();
        },
        2000ms);
    std::string after = pty->Received().substr(before);
    while (after.rfind("TE", 0) == 0) after.erase(0, 2);  // a poll already due when the "C" came
    // Nobody answers here, so the sender keeps the fixed pace: each frame once, then one EOT,
    // and nothing confirms that the device took them.
    EXPECT_EQ(after, ExpectedWire(ImageBytes(), 2));
    EXPECT_EQ(ui.messages, QStringList{kSentUnconfirmedText});
    EXPECT_EQ(form->Label_Message->Caption(), "Sent, not confirmed");
}

TEST_F(UpdateTest, BootloaderThatNeverAsksGivesUpAfterTwentyPolls) {
    CreateWithSim({"--never-c"});
    LoadTestImage(1);
    StartSearch();
    ASSERT_TRUE(PumpUntil([this] { return form->Label_Message->Caption() == "Aborded!"; }, 25000ms))
        << sim->Log();
    EXPECT_EQ(events.PollsSinceEntry(), 20);
    ASSERT_TRUE(events.Last<quenmar::update::BootloaderGaveUp>());
    EXPECT_EQ(events.Last<quenmar::update::BootloaderGaveUp>()->polls, 20);
    EXPECT_TRUE(form->Button_UpdateDevice->isEnabled());
    EXPECT_TRUE(ui.messages.isEmpty());
    EXPECT_FALSE(form->TerminateRequested());
    // The simulator counts the polls and gives up once the line has been quiet for 2 s.
    EXPECT_EQ(sim->Wait(6000ms), DeviceSim::kTimedOut) << sim->Log();
    EXPECT_NE(sim->Log().find("20 poll(s), never requested data"), std::string::npos) << sim->Log();
}

// A slow bootloader that asks for data only after the wait gave up still gets the whole image:
// the window has no other way on from "Aborded!".
TEST_F(UpdateTest, LateRequestAfterGivingUpStillStartsTheTransfer) {
    CreateWithSim({"--c-after", "12500"});
    LoadTestImage(2);
    StartSearch();
    ASSERT_TRUE(AwaitTransferEnd(30000ms)) << sim->Log();
    const int gaveUp = static_cast<int>(message.indexOf("Aborded!"));
    ASSERT_GE(gaveUp, 0) << message.join(" | ").toStdString();
    EXPECT_GT(message.indexOf("Updating in progress...", gaveUp), gaveUp);
    EXPECT_EQ(ui.messages, QStringList{"Update completed !"});
    EXPECT_EQ(form->Label_Message->Caption(), "Success !");
    EXPECT_EQ(sim->Wait(5000ms), DeviceSim::kOk) << sim->Log();
    EXPECT_EQ(Received(), ImageBytes());
}

TEST_F(UpdateTest, ClosingTheWindowDuringTheTransferStopsAtABlockBoundary) {
    // Answers 300 ms late: the close comes while block 3 waits for its answer.
    CreateWithSim({"--answer-delay", "300"});
    LoadTestImage(4);
    RecordProgress();
    bool closed = false;
    QObject::connect(form->ColorProgress_Update, &TColorProgress::changed, [&](int progress, int) {
        if (progress == 2 && !closed) {
            closed = true;
            form->close();
        }
    });
    StartSearch();
    ASSERT_TRUE(AwaitTransferEnd(kUpdateLimitMs)) << sim->Log();
    EXPECT_TRUE(closed);
    EXPECT_EQ(ui.questions, QStringList{kCloseDuringTransferText});
    EXPECT_FALSE(form->TransferRunning());
    EXPECT_TRUE(ui.messages.isEmpty()) << ui.messages.join("|").toStdString();
    EXPECT_FALSE(message.contains("Success !"));
    // Block 3 was on the line when the window closed: no block after it goes out, and the
    // device hears CAN CAN where block 4 (or block 3, had its copy been cut) would have been.
    EXPECT_EQ(events.BlocksSent(), 2);
    // The run's end came first (the close asked for the program's end): its result follows.
    ASSERT_TRUE(PumpUntil([&] { return events.Result().has_value(); }, 2000ms));
    EXPECT_EQ(events.Result()->blocksSent, 2);
    EXPECT_EQ(events.Result()->data.block, 3);  // the block the stop came before
    EXPECT_EQ(form->ColorProgress_Update->Progress(), 2);

    EXPECT_EQ(sim->Wait(5000ms), DeviceSim::kCancelled) << sim->Log();
    EXPECT_TRUE(sim->Log().find("cancelled by the sender at block 3") != std::string::npos ||
                sim->Log().find("cancelled by the sender at block 4") != std::string::npos)
        << sim->Log();
    std::vector<std::uint8_t> none;
    EXPECT_FALSE(sim->Received(none));
}

// The question does not hold the transfer: left open for longer than the device waits between
// blocks and answered "No", the update finishes with the whole image.
TEST_F(UpdateTest, DeclinedCloseDuringTheTransferKeepsUpdating) {
    CreateWithSim({});
    LoadTestImage(40);
    ui.answerYes = false;
    bool asked = false;
    int progressAfterQuestion = 0;
    QObject::connect(form->ColorProgress_Update, &TColorProgress::changed, [&](int progress, int) {
        if (progress == 2 && !asked) {
            asked = true;
            ui.onConfirm = [&] {
                // A person who takes a while: the window paints the transfer meanwhile.
                PumpFor(1500ms);
                progressAfterQuestion = form->ColorProgress_Update->Progress();
            };
            EXPECT_FALSE(form->close());
        }
    });
    StartSearch();
    ASSERT_TRUE(AwaitTransferEnd(kUpdateLimitMs)) << sim->Log();
    EXPECT_EQ(ui.questions, QStringList{kCloseDuringTransferText});
    EXPECT_GT(progressAfterQuestion, 2);
    EXPECT_EQ(ui.messages, QStringList{"Update completed !"});
    EXPECT_EQ(sim->Wait(5000ms), DeviceSim::kOk) << sim->Log();
    EXPECT_EQ(Received(), ImageBytes());
}

// The same with the real boxes a person meets: "No" to the question, then the transfer's end.
// The outcome box stays until the person dismisses it, a failure's box as well, and only its OK
// ends the program.
TEST_F(UpdateTest, DeclinedCloseWithTheRealBoxesLeavesTheOutcomeToThePerson) {
    const struct {
        const char* name;
        std::vector<std::string> options;
        const char* boxStart;
    } cases[] = {
        {"completed", {}, "Update completed !"},
        {"cancelled by the device", {"--cancel-at", "12"}, "Update failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        delete form;
        form = nullptr;
        sim = std::make_unique<DeviceSim>(c.options);
        setenv("QUENMAR_SERIAL_PORTS", sim->Path().c_str(), 1);
        events.Clear();
        form = CreateForm({"k7p3&", "127.0.0.1:1"}, events.Listener(), nullptr);  // the real boxes
        form->show();
        LoadTestImage(40);
        bool asked = false;
        QObject::connect(form->ColorProgress_Update, &TColorProgress::changed, [&](int progress, int) {
            if (progress == 2 && !asked) {
                asked = true;
                // As the window manager closes it: through the platform window.
                QTimer::singleShot(0, form, [this] { form->windowHandle()->close(); });
            }
        });
        // The person: "No" to the question; reads the outcome box for half a second, then OK.
        QStringList questions, boxes;
        bool dismissedByPerson = false;
        std::optional<std::chrono::steady_clock::time_point> boxSeen;
        QTimer person;
        QObject::connect(&person, &QTimer::timeout, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr) return;
            if (QAbstractButton* no = box->button(QMessageBox::No)) {
                questions << box->text();
                no->click();
                return;
            }
            if (!boxSeen) {
                boxSeen = std::chrono::steady_clock::now();
                boxes << box->text();
            } else if (std::chrono::steady_clock::now() - *boxSeen >= 500ms) {
                dismissedByPerson = true;
                box->button(QMessageBox::Ok)->click();
            }
        });
        person.start(20);
        StartSearch();
        const bool ended = PumpUntil(
            [this] { return form->TerminateRequested() && form->RunEnded(); }, 30000ms);
        person.stop();
        ASSERT_TRUE(ended) << sim->Log();
        EXPECT_EQ(questions.size(), 1);
        ASSERT_EQ(boxes.size(), 1) << "no outcome box; log: " << sim->Log();
        EXPECT_TRUE(boxes[0].startsWith(c.boxStart)) << boxes[0].toStdString();
        EXPECT_TRUE(dismissedByPerson) << "the box went away by itself";
    }
}

TEST_F(UpdateTest, ClosingTheWindowWhileWaitingForTheBootloaderClosesThePort) {
    CreateWithSim({"--never-c"});
    LoadTestImage(1);
    StartSearch();
    ASSERT_TRUE(PumpUntil([&] { return events.PollsSinceEntry() >= 1; }, 8000ms)) << sim->Log();
    const auto closedAt = std::chrono::steady_clock::now();
    form->close();
    EXPECT_TRUE(form->TerminateRequested());
    // The run stops within its next wait slice and closes the port.
    ASSERT_TRUE(PumpUntil([&] { return form->RunEnded(); }, 2000ms));
    EXPECT_LT(std::chrono::steady_clock::now() - closedAt, 1000ms);
    const int polls = events.Count<quenmar::update::PollSent>();
    PumpUntil([] { return false; }, 1200ms);
    EXPECT_EQ(events.Count<quenmar::update::PollSent>(), polls);  // no poll after the stop
    EXPECT_TRUE(ui.errors.isEmpty()) << ui.errors.join("|").toStdString();
    EXPECT_TRUE(ui.messages.isEmpty());
}

// A device unplugged while the window waits for its bootloader, before the polls ran out or
// after "Aborded!": the window says so in a box and stays (no other try is offered); the program
// ends only when the person closes it.
TEST_F(UpdateTest, DeviceUnpluggedDuringTheBootloaderWaitIsToldAndTheWindowStays) {
    for (const bool afterGivingUp : {false, true}) {
        SCOPED_TRACE(afterGivingUp ? "after Aborded!" : "during the polls");
        delete form;
        form = nullptr;
        ui.messages.clear();
        message.clear();
        CreateWithSim({"--never-c"});
        LoadTestImage(1);
        StartSearch();
        ASSERT_TRUE(PumpUntil(
            [&] {
                return afterGivingUp ? form->Label_Message->Caption() == "Aborded!"
                                     : events.PollsSinceEntry() >= 1;
            },
            20000ms))
            << sim->Log();
        sim->Unplug(5s);
        ASSERT_TRUE(PumpUntil([&] { return !ui.messages.isEmpty(); }, 5000ms));
        EXPECT_EQ(ui.messages, QStringList{QString::fromStdString(
                                   "The device was unplugged from " + sim->Path() +
                                   " while waiting for its bootloader.\r\nPlug it in again and "
                                   "start the updater again.")});
        PumpFor(1000ms);
        EXPECT_TRUE(form->RunEnded());
        EXPECT_FALSE(form->TerminateRequested()) << "the program ended by itself";
        EXPECT_EQ(form->Label_Message->Caption(), "Aborded!");
        EXPECT_FALSE(form->Button_UpdateDevice->isEnabled());
        EXPECT_TRUE(form->Memo->toPlainText().contains("Outcome: failed in the bootloader wait"))
            << form->Memo->toPlainText().toStdString();
        form->close();
        EXPECT_TRUE(form->TerminateRequested());
    }
}

// In manual mode the device answers the probe while step 4 pauses: its reply runs step 4 again
// ("Device connected !", the pause, the entry once more) and the wait starts counting its polls
// afresh while the poll ticks keep their pace, so "Aborded!" comes later than after one entry.
// Timed from the window's events (printed; the bounds are wide).
TEST_F(UpdateTest, ProbeReplyDuringStepFourRunsStepFourAgainInManualMode) {
    namespace update = quenmar::update;
    using Clock = std::chrono::steady_clock;
    sim = std::make_unique<DeviceSim>(std::vector<std::string>{"--never-c"});
    CreateWithPorts("");
    std::vector<Clock::time_point> entries;
    std::optional<Clock::time_point> abortedAt;
    form->Events.Subscribe([&](const update::Event& event) {
        if (std::holds_alternative<update::BootloaderWaitStarted>(event))
            entries.push_back(Clock::now());
    });
    QObject::connect(form->Label_Message, &TLabel::captionChanged, [&](const QString& c) {
        if (c == "Aborded!" && !abortedAt) abortedAt = Clock::now();
    });
    LoadTestImage(1);
    StartSearch();
    ASSERT_TRUE(PumpUntil([&] { return form->AwaitingPort(); }, 30000ms));
    comment3.clear();
    form->ComboBox_SerialPorts->setEditText(QString::fromStdString(sim->Path()));
    form->Button_Connect->click();
    ASSERT_TRUE(PumpUntil([&] { return abortedAt.has_value(); }, 30000ms)) << sim->Log();
    ASSERT_EQ(entries.size(), 2u) << message.join(" | ").toStdString();
    EXPECT_EQ(comment3, (QStringList{"Port opened", "Device connected !"}));
    // The caption is set again to the text it has: no change to see.
    EXPECT_EQ(message, (QStringList{"Waiting  bootloader...", "Aborded!"}));
    EXPECT_EQ(events.PollsSinceEntry(), 20);  // counted afresh after the second entry
    const auto ms = [](Clock::duration d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    std::printf("second entry %lld ms after the first; \"Aborded!\" %lld ms after the first\n",
                static_cast<long long>(ms(entries[1] - entries[0])),
                static_cast<long long>(ms(*abortedAt - entries[0])));
    EXPECT_GE(ms(entries[1] - entries[0]), 990);  // step 4's pause
    EXPECT_LT(ms(entries[1] - entries[0]), 2000);
    EXPECT_GE(ms(*abortedAt - entries[0]), 10900);  // one entry alone: about 10.5 s
    EXPECT_LT(ms(*abortedAt - entries[0]), 13000);
    EXPECT_FALSE(form->TerminateRequested());
}

// After "Aborded!" the update button sends the bootloader entry once more on the same port.
TEST_F(UpdateTest, UpdateButtonAfterGivingUpSendsTheEntryAgain) {
    CreateWithSim({"--c-after", "12500"});
    LoadTestImage(2);
    StartSearch();
    ASSERT_TRUE(PumpUntil([this] { return form->Label_Message->Caption() == "Aborded!"; }, 25000ms))
        << sim->Log();
    form->Button_UpdateDevice->setEnabled(true);
    form->Button_UpdateDeviceClick(nullptr);
    ASSERT_TRUE(AwaitTransferEnd(20000ms)) << sim->Log();
    EXPECT_EQ(message.count("Waiting  bootloader..."), 2) << message.join(" | ").toStdString();
    EXPECT_EQ(ui.messages, QStringList{"Update completed !"});
    EXPECT_EQ(sim->Wait(5000ms), DeviceSim::kOk) << sim->Log();
    EXPECT_EQ(Received(), ImageBytes());
}

}  // namespace
