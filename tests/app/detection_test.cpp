// Step 3 through the real window and the real serial component: the automatic search on
// pseudo-terminals, the fall-back to manual mode and the manual connection.
//
// Not covered here: a port whose CTS input is off. A pseudo-terminal has no modem lines and
// the serial line reads its CTS as on, so the "no probe on CTS off" rule cannot be driven
// without real hardware.
#include <QAbstractItemView>
#include <QFontMetrics>
#include <unistd.h>
#include <QComboBox>
#include <QGroupBox>
#include <QPushButton>
#include <algorithm>
#include <chrono>
#include <iostream>
#include <thread>

#include "engine/update_events.h"
#include "serial_window.h"

namespace {

constexpr const char* kProbe = "$#\r\n";
constexpr const char* kEntry = "$R\r\n~";
// Pumping limits, far above the expected times (a pass is one 500 ms tick per port plus one).
constexpr std::chrono::milliseconds kConnectLimitMs{8000};
constexpr std::chrono::milliseconds kThreePassLimitMs{20000};

struct ReplyCase {
    const char* name;
    const char* reply;  // written by the "device" after each probe
    bool accepted;
};

void PrintTo(const ReplyCase& c, std::ostream* os) {
    *os << c.name;
}

class ReplyTest : public SerialWindowTest, public ::testing::WithParamInterface<ReplyCase> {
  protected:
    // Answers every probe that has reached the raw line since the last call.
    void AnswerProbes(const std::string& reply) {
        pty->Poll();
        for (const int probes = CountOf(pty->Received(), kProbe); answered_ < probes; ++answered_)
            pty->Write(reply);
    }
    int answered_ = 0;
};

TEST_P(ReplyTest, OnlyTheHashPacketConnects) {
    const ReplyCase& c = GetParam();
    pty = std::make_unique<Pty>();
    CreateWithPorts(pty->Path());
    ASSERT_TRUE(AwaitPrepared());
    ASSERT_EQ(form->ComboBox_SerialPorts->findText(QString::fromStdString(pty->Path())),
              ComboItems().size() - 1);
    StartSearch();

    if (c.accepted) {
        ASSERT_TRUE(PumpUntil(
            [&] {
                AnswerProbes(c.reply);
                return pty->Received().find(kEntry) != std::string::npos &&
                       form->Label_Message->Caption() == "Waiting  bootloader...";
            },
            kConnectLimitMs))
            << "received: " << pty->Received();
        EXPECT_EQ(form->Label_Comment3->Caption(), "Device connected !");
        EXPECT_FALSE(form->ColorProgress_Connexion->isVisible());
        EXPECT_FALSE(Searching());
        EXPECT_EQ(events.Count<quenmar::update::SearchGaveUp>(), 0);
        EXPECT_FALSE(ManualModeShown());
        EXPECT_EQ(ShownPanel(), 4);
        EXPECT_TRUE(form->GroupBox_Update->isVisible());
        // Step 4 runs on the port that answered, still open: one probe, then the entry.
        ASSERT_TRUE(events.Last<quenmar::update::BootloaderWaitStarted>());
        EXPECT_EQ(events.Last<quenmar::update::BootloaderWaitStarted>()->port, pty->Path());
        EXPECT_EQ(events.Port(), pty->Path());
        EXPECT_EQ(pty->Received().rfind(kProbe), 0u) << pty->Received();
        EXPECT_TRUE(WaitingForBootloader());
    } else {
        // Two passes, each probe answered within its tick: the search goes on without a connect.
        ASSERT_TRUE(PumpUntil(
            [&] {
                AnswerProbes(c.reply);
                return events.SearchPasses() >= 2;
            },
            kThreePassLimitMs));
        EXPECT_FALSE(comment3.contains("Device connected !")) << comment3.join("|").toStdString();
        EXPECT_EQ(ShownPanel(), 3);
        EXPECT_EQ(CountOf(pty->Received(), kProbe), 2);  // one probe per pass, each answered
        EXPECT_EQ(pty->Received().find("$R"), std::string::npos);
        EXPECT_TRUE(Searching());
        EXPECT_TRUE(form->ColorProgress_Connexion->isVisible());
        EXPECT_EQ(events.Count<quenmar::update::SearchGaveUp>(), 0);
        EXPECT_FALSE(ManualModeShown());
    }
}

INSTANTIATE_TEST_SUITE_P(Replies, ReplyTest,
                         ::testing::Values(ReplyCase{"HashHashPercent", "##%", true},
                                           ReplyCase{"JunkBeforeTheReply", "ab##%", true},
                                           ReplyCase{"EmptyPacket", "#%", false},
                                           ReplyCase{"PacketA", "#A%", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SerialWindowTest, SimulatorWithJunkBeforeItsReplyIsFoundAndUpdated) {
    CreateWithSim({"--junk"});
    LoadTestImage(3);
    StartSearch();
    ASSERT_TRUE(AwaitTransferEnd(kConnectLimitMs + 5000ms)) << sim->Log();
    EXPECT_TRUE(comment3.contains("Device connected !"));
    EXPECT_EQ(events.Port(), sim->Path());
    ASSERT_TRUE(events.Result());
    EXPECT_EQ(events.Result()->port, sim->Path());
    EXPECT_EQ(ui.messages, QStringList{"Update completed !"});
    ASSERT_EQ(sim->Wait(5000ms), DeviceSim::kOk) << sim->Log();
    std::vector<std::uint8_t> received;
    ASSERT_TRUE(sim->Received(received));
    EXPECT_EQ(received, ImageBytes());
}

TEST_F(SerialWindowTest, NoPortFallsBackToManualMode) {
    const QStringList system = SystemPorts();
    if (!system.isEmpty()) {
        // Real ports of this machine take part in every search; the expectation becomes the
        // fall-back after three passes over them (none of them answers the probe).
        std::cout << "[   NOTE   ] the system lists serial ports ("
                  << system.join(", ").toStdString()
                  << "): checking the fall-back over them instead of an empty list\n";
    }
    CreateWithPorts("");
    ASSERT_TRUE(AwaitPrepared());
    EXPECT_EQ(ComboItems(), system);
    StartSearch();
    ASSERT_TRUE(PumpUntil([&] { return events.Count<quenmar::update::SearchGaveUp>() > 0; },
                          kThreePassLimitMs));
    EXPECT_EQ(events.SearchPasses(), 3);
    EXPECT_TRUE(ManualModeShown());
    EXPECT_FALSE(Searching());
    EXPECT_FALSE(form->ColorProgress_Connexion->isVisible());
    EXPECT_TRUE(form->ComboBox_SerialPorts->isVisible());
    EXPECT_TRUE(form->Button_Connect->isVisible());
    EXPECT_EQ(ComboItems(), system);  // empty on a machine without serial ports
    EXPECT_EQ(ShownPanel(), 3);
    EXPECT_TRUE(ui.messages.isEmpty());  // the fall-back shows no message

    // The run waits for the person's port; closing the window ends that wait at once.
    ASSERT_TRUE(PumpUntil([&] { return form->AwaitingPort(); }));
    form->close();
    EXPECT_TRUE(PumpUntil([&] { return form->RunEnded(); }, 1000ms));
}

TEST_F(SerialWindowTest, UnansweredProbesLeadToManualModeWhereTheUserConnects) {
    const std::string missing = "/dev/quenmar-no-such-port";
    sim = std::make_unique<DeviceSim>(std::vector<std::string>{"--no-probe-answer"});
    CreateWithPorts(sim->Path() + "," + missing);
    LoadTestImage(2);
    StartSearch();
    ASSERT_TRUE(PumpUntil([&] { return events.Count<quenmar::update::SearchGaveUp>() > 0; },
                          kThreePassLimitMs));
    EXPECT_EQ(events.SearchPasses(), 3);
    EXPECT_FALSE(form->ColorProgress_Connexion->isVisible());
    EXPECT_TRUE(form->ComboBox_SerialPorts->isVisible());
    EXPECT_TRUE(form->Button_Connect->isVisible());
    EXPECT_FALSE(comment3.contains("Device connected !"));
    // The port that cannot open is still offered (the list holds every name of the system).
    const int missingIndex = form->ComboBox_SerialPorts->findText(QString::fromStdString(missing));
    const int simIndex = form->ComboBox_SerialPorts->findText(QString::fromStdString(sim->Path()));
    ASSERT_GE(missingIndex, 0);
    ASSERT_GE(simIndex, 0);

    // No choice and a wrong choice: the error text, and the user may try again.
    for (const int index : {-1, missingIndex}) {
        SCOPED_TRACE(index);
        form->ComboBox_SerialPorts->setCurrentIndex(index);
        ASSERT_TRUE(PumpUntil([&] { return form->AwaitingPort(); }));
        form->Button_Connect->click();
        ASSERT_TRUE(PumpUntil([&] { return form->AwaitingPort(); }));  // asked again
        EXPECT_EQ(form->Label_Comment3->Caption(), "Open port error!");
        EXPECT_EQ(ShownPanel(), 3);
        EXPECT_TRUE(ManualModeShown());
        EXPECT_TRUE(form->Button_Connect->isEnabled());
    }

    form->ComboBox_SerialPorts->setCurrentIndex(simIndex);
    ASSERT_TRUE(PumpUntil([&] { return form->AwaitingPort(); }));
    form->Button_Connect->click();
    ASSERT_TRUE(PumpUntil([&] { return message.contains("Waiting  bootloader..."); }));
    EXPECT_EQ(comment3.last(), "Port opened");
    EXPECT_EQ(events.Port(), sim->Path());
    EXPECT_EQ(ShownPanel(), 4);
    EXPECT_EQ(form->Label_Message->Caption(), "Waiting  bootloader...");
    ASSERT_TRUE(AwaitTransferEnd(8000ms)) << sim->Log();
    EXPECT_EQ(ui.messages, QStringList{"Update completed !"});
    ASSERT_EQ(sim->Wait(5000ms), DeviceSim::kOk) << sim->Log();
    // Three passes probed it once each; the manual connection sent the fourth probe unasked.
    EXPECT_NE(sim->Log().find("4 probe(s)"), std::string::npos) << sim->Log();
    std::vector<std::uint8_t> received;
    ASSERT_TRUE(sim->Received(received));
    EXPECT_EQ(received, ImageBytes());
}

// A search that gives up says, port by port, what became of each: in its event and on the log
// page. The ports are real: a pseudo-terminal that never answers, one held by another line, and a
// path that does not exist.
TEST_F(SerialWindowTest, SearchThatGivesUpNamesEveryPortTriedAndWhy) {
    namespace update = quenmar::update;
    pty = std::make_unique<Pty>();
    Pty held;
    TSerialLine holder;  // another program holding the port
    holder.Connect(held.Path());
    ASSERT_TRUE(holder.IsOpen());
    const std::string missing = "/dev/quenmar-no-such-port";
    CreateWithPorts(pty->Path() + "," + held.Path() + "," + missing);
    std::vector<update::SearchGaveUp> gaveUp;
    form->Events.Subscribe([&](const update::Event& e) {
        if (const auto* g = std::get_if<update::SearchGaveUp>(&e)) gaveUp.push_back(*g);
    });
    StartSearch();
    ASSERT_TRUE(PumpUntil([&] { return !gaveUp.empty(); }, kThreePassLimitMs));
    EXPECT_TRUE(ManualModeShown());
    ASSERT_EQ(gaveUp.size(), 1u);
    const std::vector<update::PortTried>& tried = gaveUp[0].tried;
    const auto position = [&](const std::string& port) {
        const auto at = std::find_if(tried.begin(), tried.end(),
                                     [&](const update::PortTried& t) { return t.port == port; });
        return at - tried.begin();
    };

    const struct {
        std::string port;
        update::PortResult result;
        TOpenCause cause;
        std::string line;
    } expected[] = {
        {pty->Path(), update::PortResult::Probed, TOpenCause::None, pty->Path() + ": no answer"},
        {held.Path(), update::PortResult::OpenFailed, TOpenCause::Busy,
         held.Path() + ": busy (held by another program)"},
        {missing, update::PortResult::OpenFailed, TOpenCause::NotFound,
         missing + ": not found (no such port; is the adapter plugged in?)"},
    };
    const std::string log = form->Memo->toPlainText().toStdString() + "\n";
    EXPECT_NE(log.find("no device answered on the serial ports ("), std::string::npos) << log;
    for (const auto& e : expected) {
        SCOPED_TRACE(e.port);
        const auto at = position(e.port);
        ASSERT_LT(at, static_cast<std::ptrdiff_t>(tried.size()));
        EXPECT_EQ(tried[at].result, e.result);
        EXPECT_EQ(tried[at].cause, e.cause);
        EXPECT_EQ(update::DescribePortOutcome(tried[at]), e.line.substr(e.port.size() + 2));
        EXPECT_NE(log.find("\n" + e.line + "\n"), std::string::npos) << log;
        // The drop-down's list says the same beside the name; the name itself stays the item.
        QComboBox* combo = form->ComboBox_SerialPorts;
        const int item = combo->findText(QString::fromStdString(e.port));
        ASSERT_GE(item, 0);
        EXPECT_EQ(combo->itemData(item, TForm_Base::kPortOutcomeRole).toString().toStdString(),
                  e.line.substr(e.port.size() + 2));
        EXPECT_EQ(combo->itemData(item).toByteArray().toStdString(), e.port);
    }
    // The list opens wide enough for its longest line, the box keeps its designed width.
    const QFontMetrics metrics(form->ComboBox_SerialPorts->view()->font());
    int widest = 0;
    for (const auto& e : expected)
        widest = std::max(widest, metrics.horizontalAdvance(QString::fromStdString(e.line)));
    EXPECT_GE(form->ComboBox_SerialPorts->view()->minimumWidth(), widest);
    EXPECT_EQ(form->ComboBox_SerialPorts->width(), 76);
    // In the order of the list, although the scans refused two before any tick probed.
    EXPECT_LT(position(pty->Path()), position(held.Path()));
    EXPECT_LT(position(held.Path()), position(missing));

    // The user picks the held port: the log page says why it did not open.
    form->ComboBox_SerialPorts->setCurrentIndex(
        form->ComboBox_SerialPorts->findText(QString::fromStdString(held.Path())));
    ASSERT_TRUE(PumpUntil([&] { return form->AwaitingPort(); }));
    form->Button_Connect->click();
    ASSERT_TRUE(PumpUntil([&] { return !comment3.isEmpty(); }));
    EXPECT_EQ(form->Label_Comment3->Caption(), "Open port error!");
    EXPECT_TRUE(form->Memo->toPlainText().endsWith(
        QString::fromStdString(held.Path() + ": busy (held by another program)")))
        << form->Memo->toPlainText().toStdString();
}

}  // namespace

namespace {

// A port whose name is not UTF-8 is listed, chosen and opened with its exact bytes.
TEST_F(SerialWindowTest, PortNameThatIsNotUtf8OpensWithItsExactBytes) {
    TempDir dir;
    // Silent to the probe, so that the search gives up and the port is chosen by hand.
    sim = std::make_unique<DeviceSim>(std::vector<std::string>{"--no-probe-answer"});
    const std::string link = dir.File("port-\xff\xfe");
    ASSERT_EQ(symlink(sim->Path().c_str(), link.c_str()), 0);
    CreateWithPorts(link);
    LoadTestImage(2);
    QComboBox* combo = form->ComboBox_SerialPorts;
    StartSearch();
    ASSERT_TRUE(PumpUntil([&] { return form->AwaitingPort(); }, kThreePassLimitMs));
    const int item = combo->findData(QByteArray(link.data(), static_cast<qsizetype>(link.size())));
    ASSERT_GE(item, 0);
    combo->setCurrentIndex(item);
    EXPECT_EQ(form->ChosenPort(), link);
    form->Button_ConnectClick(nullptr);
    ASSERT_TRUE(AwaitTransferEnd(8000ms)) << sim->Log();
    EXPECT_EQ(comment3.last(), "Port opened");
    EXPECT_EQ(ui.messages, QStringList{"Update completed !"});
    EXPECT_EQ(events.Port(), link);
    ASSERT_TRUE(events.Result());
    EXPECT_EQ(events.Result()->port, link);
}

}  // namespace
