/*
 * Exercises TSerialPort against a pseudo-terminal: opening and closing, line settings as the
 * device's termios reports them, writes, and how input is framed into packets. Input flows from
 * the pty through the port's reader and packet threads, which hand events to handlers that must
 * run on the GUI thread. Most tests therefore pump the Qt event loop with PumpUntil or PumpFor
 * while they wait. The SerialPortTest fixture gives each test a fresh pty, names its path as the
 * port's device, and records delivered packets. The framing cases come from a shared table and run
 * as one parameterised suite.
 */
#include "serial/serial_port.h"

#include <gtest/gtest.h>
#include <termios.h>

#include <QCoreApplication>
#include <QThread>
#include <functional>
#include <memory>
#include <thread>

#include "framing_cases.h"
#include "serial/baud_rate.h"
#include "test_support.h"
#include "support/expect_throw.h"

namespace {

// No device exists at this path, so OpenPort fails with the open error that names it.
constexpr const char* kMissingDevice = "/dev/quenmar-no-such-port";
// Both ReceiveChunk and ReadLastPacket throw this text when the line is not open. The tests
// compare it whole, so it must match the port's message character for character.
const std::string kClosedPortMessage = "ComPort error: can not read from a closed port.";

// This is true only on the thread that owns the QCoreApplication instance. Handlers assert it to
// show that the port delivered their event there and not on one of its worker threads.
bool OnGuiThread() {
    return QThread::currentThread() == QCoreApplication::instance()->thread();
}

// Expects f to throw ESerialPortError with exactly the given message.
void ExpectPortError(const std::function<void()>& f, const std::string& message) {
    EXPECT_THROW_MSG(f(), ESerialPortError, message);
}

// The plain tests and the parameterised framing suite share this fixture. Members are destroyed in
// reverse order of declaration.
class SerialPortTest : public testing::Test {
  protected:
    // Only the device name is set here, so every test starts with a closed port and opens it
    // itself.
    void SetUp() override { port.SetDevice(pty.Path()); }

    // Records every packet, read in the handler as the window's handler does.
    void CollectPackets() {
        // The handler checks that the sender is this port and that it runs on the GUI thread. It
        // then reads LastPacket, which still holds the packet the event was raised for, because
        // the packet thread waits in the hand-off until the handler has run.
        port.OnPacket = [this](QObject* sender) {
            EXPECT_EQ(sender, &port);
            EXPECT_TRUE(OnGuiThread());
            packets.push_back(port.ReadLastPacket());
        };
    }
    // Returns false if PumpUntil's limit passes before count packets are recorded. The framing
    // test ignores the result, because a step may expect no new packet.
    bool WaitPackets(std::size_t count) {
        return PumpUntil([&] { return packets.size() >= count; });
    }
    // Sets the three framing fields one after another. If the port is open, the change also
    // applies to bytes already buffered.
    void SetFraming(const TFraming& f) {
        port.SetStartString(f.StartString);
        port.SetStopString(f.StopString);
        port.SetPacketSize(f.PacketSize);
    }
    // Writes bytes every 20 ms until done() holds. The packet thread may read a byte
    // before the reader thread has looked; the reader thread then sees a later one.
    bool FeedUntil(const std::string& bytes, const std::function<bool()>& done) {
        // The bytes are written again each round because one write may be consumed without the
        // awaited effect. The 20 ms pump lets GUI-thread handlers run before done() is checked.
        return PumpUntil([&] {
            pty.Write(bytes);
            PumpFor(20ms);
            return done();
        });
    }
    // Reads the termios of the slave side, where the port applies its settings. If tcgetattr
    // fails, that is reported, but the zeroed struct is still returned.
    termios DeviceSettings() {
        termios tio{};
        EXPECT_EQ(tcgetattr(pty.Slave(), &tio), 0);
        return tio;
    }

    Pty pty;
    // Holds packets in the order their OnPacket events ran on the GUI thread. Only the handler
    // installed by CollectPackets fills it.
    std::vector<std::string> packets;
    TSerialPort port;  // declared last: closed before the pty goes away
};

// Pins the defaults of a freshly constructed port: closed, no threads or handlers, 115200 8N1 with
// no flow control, no framing, and device COM1.
TEST(SerialPortValues, DesignDefaults) {
    TSerialPort port;
    EXPECT_FALSE(port.Active());
    EXPECT_EQ(port.BaudRate(), br115200);
    EXPECT_EQ(port.DataBits(), db8bits);
    EXPECT_EQ(port.Parity(), pNone);
    EXPECT_EQ(port.FlowControl(), fcNone);
    EXPECT_EQ(port.StopBits(), sbOne);
    EXPECT_EQ(port.StartString(), "");
    EXPECT_EQ(port.StopString(), "");
    EXPECT_EQ(port.PacketSize(), 0);
    EXPECT_EQ(port.Device(), "COM1");
    EXPECT_FALSE(port.OnPacket);
    EXPECT_FALSE(port.OnRxData);
    EXPECT_EQ(port.ReadThread(), nullptr);
    EXPECT_EQ(port.PacketThread(), nullptr);
    EXPECT_FALSE(port.Line().IsOpen());
}

TEST(SerialPortValues, MembersPassTheirValues) {
    // Pairs every baud-rate enumerator with the number it maps to. The loop checks each pair, so a
    // new rate needs a row here.
    const std::pair<TBaudRate, int> rates[] = {
        {br___300, 300},   {br___600, 600},    {br__1200, 1200},   {br__2400, 2400},
        {br__4800, 4800},  {br__9600, 9600},   {br_19200, 19200},  {br_38400, 38400},
        {br_56000, 56000}, {br115200, 115200}, {br230400, 230400}, {br460800, 460800},
        {br921600, 921600}};
    for (auto [rate, value] : rates) EXPECT_EQ(BaudRateValue(rate), value) << value;
    EXPECT_EQ(DataBitsValue(db8bits), 8);
    EXPECT_EQ(DataBitsValue(db7bits), 7);
    EXPECT_EQ(DataBitsValue(db6bits), 6);
    EXPECT_EQ(DataBitsValue(db5bits), 5);
    // The five parities map to the letters N, O, E, M and S in this order. These are the parity
    // letters the line's Configure takes.
    EXPECT_EQ(std::string({ParityLetter(pNone), ParityLetter(pOdd), ParityLetter(pEven),
                           ParityLetter(pMark), ParityLetter(pSpace)}),
              "NOEMS");
    // One stop bit is code 0 and two stop bits is code 2.
    EXPECT_EQ(StopBitsCode(sbOne), 0);
    EXPECT_EQ(StopBitsCode(sbTwo), 2);
}

// The two rounds show that ClosePort releases the line and both threads, leaving the thread
// pointers null, so a second OpenPort starts cleanly.
TEST_F(SerialPortTest, OpensAndClosesTwice) {
    for (int round = 0; round < 2; ++round) {
        port.OpenPort();
        EXPECT_TRUE(port.Active());
        EXPECT_TRUE(port.Line().IsOpen());
        EXPECT_NE(port.ReadThread(), nullptr);
        EXPECT_NE(port.PacketThread(), nullptr);
        port.ClosePort();
        EXPECT_FALSE(port.Active());
        EXPECT_FALSE(port.Line().IsOpen());
        EXPECT_EQ(port.ReadThread(), nullptr);
        EXPECT_EQ(port.PacketThread(), nullptr);
    }
    port.ClosePort();  // closing a closed port does nothing
    EXPECT_FALSE(port.Active());
}

// SetActive(true) opens the port just as OpenPort does. A second OpenPort while the port is open
// changes nothing: the line keeps the first device, and the same packet thread object stays.
TEST_F(SerialPortTest, OpeningAnOpenPortIgnoresNewDevice) {
    Pty other;
    port.SetActive(true);
    const TSerialPacketThread* worker = port.PacketThread();
    port.SetDevice(other.Path());
    port.OpenPort();
    EXPECT_EQ(port.Line().Device(), pty.Path());
    EXPECT_EQ(port.PacketThread(), worker);
    port.ClosePort();
    port.OpenPort();  // the changed device counts from the next opening
    EXPECT_EQ(port.Line().Device(), other.Path());
    port.ClosePort();
}

// A failed open throws and leaves the port inactive with no thread started, so nothing has to be
// undone afterwards.
TEST_F(SerialPortTest, FailedOpeningNamesTheDevice) {
    port.SetDevice(kMissingDevice);
    ExpectPortError([&] { port.OpenPort(); },
                    std::string("Could not open device ") + kMissingDevice);
    EXPECT_FALSE(port.Active());
    EXPECT_EQ(port.ReadThread(), nullptr);
    EXPECT_EQ(port.PacketThread(), nullptr);
}

// Both read methods throw the same message before the first opening and after a close.
TEST_F(SerialPortTest, ReadsOnAClosedPortRaise) {
    const std::pair<const char*, std::function<void()>> reads[] = {
        {"ReceiveChunk", [&] { port.ReceiveChunk(); }},
        {"ReadLastPacket", [&] { port.ReadLastPacket(); }},
    };
    for (const auto& [name, read] : reads) {
        SCOPED_TRACE(name);
        ExpectPortError(read, kClosedPortMessage);
        port.OpenPort();
        port.ClosePort();
        ExpectPortError(read, kClosedPortMessage);
    }
}

// Settings chosen before opening are applied by OpenPort. Here that is 9600 baud, two stop bits
// (CSTOPB) and XON/XOFF, which shows as IXON without CRTSCTS.
TEST_F(SerialPortTest, LineSettingsAppliedAtOpeningAndOnChange) {
    port.SetBaudRate(br__9600);
    port.SetStopBits(sbTwo);
    port.SetFlowControl(fcXonXoff);
    port.OpenPort();
    termios tio = DeviceSettings();
    EXPECT_EQ(cfgetospeed(&tio), B9600);
    EXPECT_NE(tio.c_cflag & CSTOPB, 0u);
    EXPECT_NE(tio.c_iflag & IXON, 0u);
    EXPECT_EQ(tio.c_cflag & CRTSCTS, 0u);

    // While open, each setter reconfigures the line at once.
    port.SetBaudRate(br_56000);
    // Linux termios has no B56000 constant, so this rate is read back through ReadBaudRate instead
    // of cfgetospeed.
    EXPECT_EQ(ReadBaudRate(pty.Slave()), 56000);
    port.SetBaudRate(br115200);
    EXPECT_EQ(ReadBaudRate(pty.Slave()), 115200);
    // Switching to hardware flow control must clear IXON as well as set CRTSCTS, because the two
    // modes exclude each other.
    port.SetFlowControl(fcHardware);
    tio = DeviceSettings();
    EXPECT_EQ(tio.c_iflag & IXON, 0u);
    EXPECT_NE(tio.c_cflag & CRTSCTS, 0u);
    port.SetParity(pOdd);
    EXPECT_NE(DeviceSettings().c_cflag & PARODD, 0u);
    port.SetStopBits(sbOne);
    EXPECT_EQ(DeviceSettings().c_cflag & CSTOPB, 0u);
    // fcNone clears both flags, and the getter reports the value that was last set.
    port.SetFlowControl(fcNone);
    tio = DeviceSettings();
    EXPECT_EQ(tio.c_iflag & IXON, 0u);
    EXPECT_EQ(tio.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(port.FlowControl(), fcNone);
}

// SendText and SendBytes pass bytes unchanged, NUL and 0xFF included. The pty must read all nine
// bytes, in order, within 5 s.
TEST_F(SerialPortTest, WrittenBytesArrive) {
    port.OpenPort();
    EXPECT_TRUE(port.CtsOn());  // a pseudo-terminal has no modem lines
    EXPECT_EQ(port.SendText("$#\r\n"), 4);
    // The frame is built with an explicit length because the embedded NUL would end a plain C
    // string after three bytes.
    const std::string frame("\x01\x01\xFE\x00\xFF", 5);
    EXPECT_EQ(port.SendBytes(frame.data(), static_cast<int>(frame.size())), 5);
    EXPECT_EQ(pty.Read(9, 5s), "$#\r\n" + frame);
}

// On a closed port, SendText still returns the text's length (4 here) while SendBytes returns 0.
// Nothing reaches the device.
TEST_F(SerialPortTest, SendTextOnAClosedPortReturnsLength) {
    EXPECT_EQ(port.SendText("$R\r\n"), 4);
    EXPECT_EQ(port.SendBytes("~", 1), 0);
    EXPECT_EQ(pty.Read(1, 100ms), "");
}

class SerialPortFraming : public SerialPortTest,
                          public testing::WithParamInterface<TFramingCase> {};

// Each step writes one chunk and waits for the packets the table expects so far. It then waits
// until the pty's input was consumed and pumps 50 ms more, so an early packet would show. The
// packets vector is compared whole after every step.
TEST_P(SerialPortFraming, DeliversPacketsPerRead) {
    const TFramingCase& c = GetParam();
    CollectPackets();
    SetFraming(c.framing);
    port.OpenPort();
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const TFramingStep& step = c.steps[i];
        pty.Write(step.bytes);
        WaitPackets(step.packetsSoFar.size());
        ASSERT_TRUE(WaitConsumed(pty));
        PumpFor(50ms);  // a packet that should not come yet has time to show up
        EXPECT_EQ(packets, step.packetsSoFar) << "after read " << i + 1;
    }
}

// The fourth argument names each instance after the case's name field, so a failure shows which
// framing case it came from.
INSTANTIATE_TEST_SUITE_P(Cases, SerialPortFraming, testing::ValuesIn(kFramingCases),
                         [](const auto& info) { return std::string(info.param.name); });

// "ab" is still buffered when the framing changes, and the new framing applies to it. Each of a
// and b becomes its own packet, then C; the final list shows that x and y added no packet.
TEST_F(SerialPortTest, FramingChangeAppliesToBufferedBytes) {
    CollectPackets();
    SetFraming(kDetection);
    port.OpenPort();
    pty.Write("##%ab");
    ASSERT_TRUE(WaitPackets(1));
    ASSERT_TRUE(WaitConsumed(pty));
    SetFraming(kBootloader);  // as the bootloader entry does, with "ab" still buffered
    const char* reads[] = {"C", "x", "y"};
    for (const char* bytes : reads) {
        pty.Write(bytes);
        WaitPackets(packets.size() + 1);
    }
    EXPECT_EQ(packets, (std::vector<std::string>{"#", "a", "b", "C"}));
}

// LastPacket outlives ClosePort. Reading it while closed throws, but after reopening it still
// returns the packet from before the close, and reading does not clear it.
TEST_F(SerialPortTest, LastPacketSurvivesReopening) {
    CollectPackets();
    SetFraming(kDetection);
    port.OpenPort();
    pty.Write("##%");
    ASSERT_TRUE(WaitPackets(1));
    EXPECT_EQ(port.ReadLastPacket(), "#");
    port.ClosePort();
    ExpectPortError([&] { port.ReadLastPacket(); }, kClosedPortMessage);
    port.OpenPort();
    EXPECT_EQ(port.ReadLastPacket(), "#");
    EXPECT_EQ(port.ReadLastPacket(), "#");  // reading leaves it
}

// OnRxData fires when input is waiting. It runs on the GUI thread with the port as the sender.
TEST_F(SerialPortTest, RxDataRunsOnGuiThreadWhenInputWaits) {
    int events = 0;
    port.OnRxData = [&](QObject* sender) {
        EXPECT_EQ(sender, &port);
        EXPECT_TRUE(OnGuiThread());
        ++events;
    };
    port.OpenPort();
    EXPECT_TRUE(FeedUntil("d", [&] { return events > 0; }));
}

// A handler exception ends only the packet thread. Its Terminated flag turns on, later packets
// reach no handler, the reader thread keeps running, and Active stays true.
TEST_F(SerialPortTest, ThrowingPacketHandlerEndsPacketThread) {
    int calls = 0;
    port.OnPacket = [&](QObject*) {
        ++calls;
        throw std::runtime_error("handler failed");
    };
    SetFraming(kDetection);
    port.OpenPort();
    pty.Write("#a%");
    // PacketThread() stays non-null after that thread has ended, which is why Terminated can be
    // read here.
    ASSERT_TRUE(PumpUntil([&] { return port.PacketThread()->Terminated.load(); }));
    EXPECT_EQ(calls, 1);
    pty.Write("#b%");
    PumpFor(200ms);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(port.ReadThread()->Terminated);
    EXPECT_TRUE(port.Active());  // the GUI side sees nothing of it

    port.ClosePort();  // reopening brings packets back
    // A handler set while the port is closed is used by the packet thread of the next opening.
    port.OnPacket = [&](QObject*) { ++calls; };
    port.OpenPort();
    pty.Write("#c%");
    EXPECT_TRUE(PumpUntil([&] { return calls == 2; }));
}

// The mirror case: an exception in OnRxData ends the reader thread only. Packets still arrive
// through the packet thread.
TEST_F(SerialPortTest, ThrowingRxDataHandlerEndsReaderThread) {
    port.OnRxData = [](QObject*) { throw std::runtime_error("handler failed"); };
    CollectPackets();
    SetFraming(kDetection);
    port.OpenPort();
    ASSERT_TRUE(FeedUntil("x", [&] { return port.ReadThread()->Terminated.load(); }));
    pty.Write("#a%");
    ASSERT_TRUE(WaitPackets(1));
    EXPECT_FALSE(port.PacketThread()->Terminated);
}

// The test thread sleeps without pumping events, so the handed-over packet event stays pending.
// ClosePort must run that pending handler once before it closes the line, which the handler
// therefore still sees as open.
TEST_F(SerialPortTest, CloseRunsPacketEventAlreadyHandedOver) {
    int calls = 0;
    bool lineOpenInHandler = false;
    port.OnPacket = [&](QObject*) {
        ++calls;
        lineOpenInHandler = port.Line().IsOpen();
    };
    SetFraming(kDetection);
    port.OpenPort();
    pty.Write("#a%");
    // No events processed here: the packet thread sets LastPacket and then waits in the
    // hand-off until the GUI thread runs the handler.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (port.ReadLastPacket() != "a" && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(port.ReadLastPacket(), "a");
    EXPECT_EQ(calls, 0);
    port.ClosePort();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(lineOpenInHandler);
    EXPECT_FALSE(port.Active());
}

// ClosePort called from inside OnPacket returns and leaves the port fully closed. It does so in
// both rounds, so the close never waits on the handler that called it.
TEST_F(SerialPortTest, CloseInsideOwnPacketHandlerDoesNotHang) {
    int calls = 0;
    port.OnPacket = [&](QObject*) {
        ++calls;
        port.ClosePort();
        EXPECT_FALSE(port.Active());
    };
    SetFraming(kDetection);
    for (int round = 1; round <= 2; ++round) {
        port.OpenPort();
        pty.Write("#a%");
        ASSERT_TRUE(PumpUntil([&] { return calls == round; }));
        EXPECT_FALSE(port.Active());
        EXPECT_FALSE(port.Line().IsOpen());
    }
}

// The port opens its device exclusively. A second TSerialPort gets the open error naming the path
// until the first port closes.
TEST_F(SerialPortTest, SecondPortCannotOpenTheSameDevice) {
    port.OpenPort();
    TSerialPort second;
    second.SetDevice(pty.Path());
    ExpectPortError([&] { second.OpenPort(); }, "Could not open device " + pty.Path());
    EXPECT_FALSE(second.Active());
    port.ClosePort();
    second.OpenPort();
    EXPECT_TRUE(second.Active());
}

// The destructor of an open port closes it; otherwise the open below would fail, as it does for a
// device held by another port.
TEST_F(SerialPortTest, DestructionClosesThePort) {
    auto owned = std::make_unique<TSerialPort>();
    owned->SetDevice(pty.Path());
    owned->OpenPort();
    owned.reset();
    port.OpenPort();  // the device is free again
    EXPECT_TRUE(port.Active());
}

}  // namespace
