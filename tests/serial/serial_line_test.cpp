/*
 * Runs TSerialLine on pseudo-terminals from the Pty helper. Connect opens a device and sets raw
 * mode, and Configure applies baud, data bits, parity, stop bits and flow control. Send, Receive,
 * CanRead, Drain, Purge and Close then move or drop bytes. Every call on a line that failed to
 * open returns an empty result and changes nothing. The threaded tests share one line between
 * threads that wait, read and write at the same time, and show Close waking calls that are
 * blocked. The last tests check how GetSerialPortNames adds names from QUENMAR_SERIAL_PORTS.
 */
#include "serial/serial_line.h"

#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "serial/baud_rate.h"
#include "serial/port_discovery.h"
#include "serial/termios_settings.h"
#include "test_support.h"

namespace {

constexpr const char* kMissingDevice = "/dev/quenmar-no-such-port";

// The slave descriptor carries the settings of the device the line opened, so this reads back what
// Connect or Configure set.
termios SlaveSettings(const Pty& pty) {
    termios tio{};
    EXPECT_EQ(tcgetattr(pty.Slave(), &tio), 0);
    return tio;
}

TEST(SerialLine, ConnectsAndClosesPseudoTerminal) {
    Pty pty;
    TSerialLine line;
    EXPECT_FALSE(line.IsOpen());
    line.Connect(pty.Path());
    EXPECT_TRUE(line.IsOpen());
    EXPECT_EQ(line.Device(), pty.Path());
    line.Close();
    EXPECT_FALSE(line.IsOpen());
    line.Close();  // closing a closed line does nothing
    EXPECT_FALSE(line.IsOpen());
    line.Connect(pty.Path());
    EXPECT_TRUE(line.IsOpen());
}

TEST(SerialLine, FailedConnectKeepsNameAndDoesNothing) {
    TSerialLine line;
    line.Connect(kMissingDevice);
    EXPECT_FALSE(line.IsOpen());
    EXPECT_EQ(line.Device(), kMissingDevice);
    // With no device open, each call returns its empty value: 0 bytes sent, nothing received,
    // nothing readable, CTS off.
    EXPECT_EQ(line.SendText("abc"), 0);
    EXPECT_EQ(line.Receive(), "");
    EXPECT_FALSE(line.CanRead(0));
    EXPECT_FALSE(line.Cts());
    line.Configure(9600, 8, 'N', 0, false, false);
    line.Flush();
    line.Purge();
    line.Close();
}

TEST(SerialLine, RefusesFileThatIsNoTerminal) {
    char path[] = "/tmp/quenmar-serial-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    TSerialLine line;
    // The path exists but is no terminal, so Connect must leave the line closed.
    line.Connect(path);
    EXPECT_FALSE(line.IsOpen());
    unlink(path);
}

TEST(SerialLine, SecondOpeningFailsWhileHeldEvenForRoot) {
    Pty pty;
    TSerialLine first;
    TSerialLine second;
    first.Connect(pty.Path());
    ASSERT_TRUE(first.IsOpen());
    // This fails even though the tests run as root, so the refusal cannot come from file
    // permissions.
    second.Connect(pty.Path());
    EXPECT_FALSE(second.IsOpen());
    first.Close();
    second.Connect(pty.Path());
    EXPECT_TRUE(second.IsOpen());
}

TEST(SerialLine, ConnectSwitchesToRawMode) {
    Pty pty;
    TSerialLine line;
    line.Connect(pty.Path());
    ASSERT_TRUE(line.IsOpen());
    termios tio = SlaveSettings(pty);
    // Raw mode means no line editing, echo or signal characters, no output processing and no
    // CR-to-NL or XON/XOFF handling of input, so every byte passes unchanged; CLOCAL and CREAD
    // ignore modem control and turn the receiver on.
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    EXPECT_EQ(tio.c_iflag & (ICRNL | IXON), 0u);
    EXPECT_NE(tio.c_cflag & CLOCAL, 0u);
    EXPECT_NE(tio.c_cflag & CREAD, 0u);
}

struct TLineSettings {
    const char* name;
    int baud;
    int dataBits;
    char parity;
    int stopBitsCode;
    bool softFlow;
    bool hardFlow;
    tcflag_t size;
    tcflag_t parityFlags;  // of PARENB | PARODD | CMSPAR
};

class SerialLineSettings : public testing::TestWithParam<TLineSettings> {};

TEST_P(SerialLineSettings, ComposedIntoTermios) {
    const TLineSettings& s = GetParam();
    termios tio{};
    // ICANON and ECHO are set beforehand to show that composing also clears them.
    tio.c_lflag = ICANON | ECHO;
    // Works only on the termios in memory, so bits that the pseudo-terminal driver would override
    // can still be checked. The return value tells whether the baud is a standard rate; in this
    // table only 56000 is not.
    bool standard = ComposeLineSettings(tio, s.baud, s.dataBits, s.parity, s.stopBitsCode,
                                        s.softFlow, s.hardFlow);
    EXPECT_EQ(standard, s.baud != 56000);
    EXPECT_EQ(tio.c_cflag & CSIZE, s.size);
    EXPECT_EQ(tio.c_cflag & (PARENB | PARODD | CMSPAR), s.parityFlags);
    EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, s.stopBitsCode == 2);
    EXPECT_EQ((tio.c_iflag & IXON) != 0, s.softFlow);
    EXPECT_EQ((tio.c_iflag & IXOFF) != 0, s.softFlow);
    EXPECT_EQ((tio.c_cflag & CRTSCTS) != 0, s.hardFlow);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO), 0u);
}

// The pseudo-terminal driver forces 8 data bits and clears PARENB whatever it is given,
// so on the device only the rest of the settings can be read back.
TEST_P(SerialLineSettings, AppliedToDevice) {
    const TLineSettings& s = GetParam();
    Pty pty;
    TSerialLine line;
    line.Connect(pty.Path());
    ASSERT_TRUE(line.IsOpen());
    line.Configure(s.baud, s.dataBits, s.parity, s.stopBitsCode, s.softFlow, s.hardFlow);

    termios tio = SlaveSettings(pty);
    EXPECT_EQ(ReadBaudRate(pty.Slave()), s.baud);
    // Only PARODD and CMSPAR are compared, because the driver clears PARENB.
    EXPECT_EQ(tio.c_cflag & (PARODD | CMSPAR), s.parityFlags & (PARODD | CMSPAR));
    EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, s.stopBitsCode == 2);
    EXPECT_EQ((tio.c_iflag & IXON) != 0, s.softFlow);
    EXPECT_EQ((tio.c_iflag & IXOFF) != 0, s.softFlow);
    EXPECT_EQ((tio.c_cflag & CRTSCTS) != 0, s.hardFlow);
    EXPECT_EQ(tio.c_lflag & ICANON, 0u);  // still raw
}

// Parity letters map to flags: N none, E PARENB, O PARENB|PARODD, M PARENB|PARODD|CMSPAR, S
// PARENB|CMSPAR. Stop-bit code 2 sets CSTOPB and code 0 leaves it clear.
INSTANTIATE_TEST_SUITE_P(
    Table, SerialLineSettings,
    testing::Values(
        TLineSettings{"b115200_8N1", 115200, 8, 'N', 0, false, false, CS8, 0},
        TLineSettings{"b300_7E2", 300, 7, 'E', 2, false, false, CS7, PARENB},
        TLineSettings{"b9600_6O1_xonxoff", 9600, 6, 'O', 0, true, false, CS6, PARENB | PARODD},
        TLineSettings{"b56000_5M1_rtscts", 56000, 5, 'M', 0, false, true, CS5,
                      PARENB | PARODD | CMSPAR},
        TLineSettings{"b921600_8S2", 921600, 8, 'S', 2, false, false, CS8, PARENB | CMSPAR}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SerialLine, BytesPassBothWays) {
    Pty pty;
    TSerialLine line;
    line.Connect(pty.Path());
    ASSERT_TRUE(line.IsOpen());

    // A zero byte, 0xFF, CR and LF must arrive unchanged, which holds only in raw mode. The length
    // is given explicitly so the string keeps its embedded zero.
    const std::string out("\x01\x00\xFF\r\n$#", 7);
    EXPECT_EQ(line.SendBuffer(out.data(), static_cast<int>(out.size())), 7);
    EXPECT_EQ(line.SendText("TE"), 2);
    EXPECT_EQ(pty.Read(9, 5s), out + "TE");

    EXPECT_EQ(line.Receive(), "");
    const std::string in("#\x00%\r\n", 5);
    pty.Write(in);
    std::string got;
    while (got.size() < in.size() && line.CanRead(5000)) got += line.Receive();
    EXPECT_EQ(got, in);
    EXPECT_FALSE(line.CanRead(0));
}

TEST(SerialLine, PurgeDropsWaitingInput) {
    Pty pty;
    TSerialLine line;
    line.Connect(pty.Path());
    pty.Write("junk");
    ASSERT_TRUE(line.CanRead(5000));
    // Purge drops bytes that have already arrived but were not yet read.
    line.Purge();
    EXPECT_EQ(line.Receive(), "");
}

// A last message written right before closing (a cancel to the device) still reaches the other
// end: neither Close, nor Purge, nor reopening throws away what has left the port.
TEST(SerialLine, WhatWasWrittenSurvivesTheEndOfTheLine) {
    const struct {
        const char* name;
        void (*end)(TSerialLine&, const std::string&);
    } cases[] = {
        {"close", [](TSerialLine& line, const std::string&) { line.Close(); }},
        {"drain, purge, close",
         [](TSerialLine& line, const std::string&) {
             EXPECT_EQ(line.Drain(1000), 0);  // a pseudo-terminal hands bytes over at once
             line.Purge();
             line.Close();
         }},
        {"reconnect", [](TSerialLine& line, const std::string& path) { line.Connect(path); }},
        {"destroy", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pty pty;
        {
            TSerialLine line;
            line.Connect(pty.Path());
            ASSERT_TRUE(line.IsOpen());
            ASSERT_EQ(line.SendText("\x18\x18"), 2);
            // The "destroy" case passes no function, so the line goes out of scope still open and
            // its destructor ends it.
            if (c.end != nullptr) c.end(line, pty.Path());
        }
        // After every kind of ending, both bytes must be readable on the master side.
        EXPECT_EQ(pty.Read(2, 5s), "\x18\x18");
    }
}

// A device pulled out shows as a line that is gone, whether the wait or the read sees it first;
// a healthy line that merely stays silent never does, and a new Connect starts afresh.
TEST(SerialLine, AnUnpluggedDeviceLeavesTheLineGone) {
    for (const bool readFirst : {false, true}) {
        SCOPED_TRACE(readFirst ? "read first" : "wait first");
        Pty device;
        TSerialLine line;
        line.Connect(device.Path());
        ASSERT_TRUE(line.IsOpen());
        // Before the unplug, a wait that times out and a read that returns nothing are only
        // silence.
        EXPECT_FALSE(line.CanRead(50));
        EXPECT_EQ(line.Receive(), "");
        EXPECT_FALSE(line.Gone()) << "silence is no unplug";
        device.Write("C");
        ASSERT_TRUE(line.CanRead(5000));
        EXPECT_EQ(line.Receive(), "C");
        EXPECT_FALSE(line.Gone());

        // Either the wait or the read may be the first to see the hang-up, and each must set Gone.
        device.Unplug();
        if (readFirst) {
            EXPECT_EQ(line.Receive(), "");
        } else {
            EXPECT_FALSE(line.CanRead(50));
        }
        EXPECT_TRUE(line.Gone());
        EXPECT_TRUE(line.IsOpen()) << "the holder closes it";
        line.Close();
        // Close clears Gone, and Connect to a new device starts with it clear.
        EXPECT_FALSE(line.Gone());

        Pty replugged;
        line.Connect(replugged.Path());
        EXPECT_FALSE(line.CanRead(50));
        EXPECT_FALSE(line.Gone());
    }
}

TEST(SerialLine, CtsReadsOnWithoutModemLines) {
    Pty pty;
    TSerialLine line;
    line.Connect(pty.Path());
    // A pseudo-terminal has no modem lines, and Cts still reads true here, unlike on a line that
    // is not open.
    EXPECT_TRUE(line.Cts());
    line.Flush();  // nothing pending: returns
}

TEST(SerialLine, WaitingThreadWakesWhenByteArrives) {
    Pty pty;
    TSerialLine line;
    line.Connect(pty.Path());
    // The timeout is long, so the test passes only if the arriving byte, not the timeout, ends the
    // wait.
    auto waiter = std::async(std::launch::async, [&] { return line.CanRead(60000); });
    std::this_thread::sleep_for(50ms);
    pty.Write("C");
    ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
    EXPECT_EQ(line.Receive(), "C");
}

TEST(SerialLine, CloseEndsTheWaitsOfOtherThreads) {
    Pty pty;
    TSerialLine line;
    line.Connect(pty.Path());
    // The master side reads nothing, so a large write fills the pty and blocks.
    std::string big(1 << 20, 'x');
    auto writer = std::async(std::launch::async, [&] {
        return line.SendBuffer(big.data(), static_cast<int>(big.size()));
    });
    auto waiter = std::async(std::launch::async, [&] { return line.CanRead(60000); });
    std::this_thread::sleep_for(100ms);
    // Close from this thread must end both blocked calls: the write returns fewer bytes than asked
    // and the wait returns false.
    line.Close();
    ASSERT_EQ(writer.wait_for(30s), std::future_status::ready);
    ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
    EXPECT_LT(writer.get(), static_cast<int>(big.size()));
    EXPECT_FALSE(waiter.get());
    EXPECT_FALSE(line.IsOpen());
}

TEST(SerialLine, ThreadsShareOneLine) {
    Pty pty;
    TSerialLine line;
    line.Connect(pty.Path());
    ASSERT_TRUE(line.IsOpen());

    const std::string incoming(2000, 'i');
    const std::string outgoing(2000, 'o');
    std::atomic<bool> stop{false};
    std::atomic<int> wakeups{0};
    std::string received;
    std::thread waiter([&] {
        // The waiter's CanRead calls compete with the reader's on the same line; its count of
        // wakeups is never checked.
        while (!stop) {
            if (line.CanRead(20)) ++wakeups;
        }
    });
    std::thread reader([&] {
        // Only this thread touches received until it is joined, so the string needs no lock.
        while (!stop && received.size() < incoming.size()) {
            received += line.Receive();
            line.CanRead(5);
        }
    });
    std::thread writer([&] {
        for (std::size_t i = 0; i < outgoing.size(); i += 100)
            line.SendText(outgoing.substr(i, 100));
    });
    // Input goes in 50-byte pieces while the writer sends 100-byte pieces, so reads, waits and
    // writes overlap on the one line.
    for (std::size_t i = 0; i < incoming.size(); i += 50) pty.Write(incoming.substr(i, 50));
    std::string sent = pty.Read(outgoing.size(), 10s);
    writer.join();
    reader.join();
    // stop is set only after the reader and writer finish, so the waiter keeps calling CanRead for
    // the whole exchange.
    stop = true;
    waiter.join();
    line.Close();
    EXPECT_EQ(sent, outgoing);
    EXPECT_EQ(received, incoming);
}

TEST(SerialPortNames, EnvironmentNamesAreAppendedAndQuoted) {
    ASSERT_EQ(unsetenv("QUENMAR_SERIAL_PORTS"), 0);
    const std::string system = GetSerialPortNames();
    // Trace: the empty names are dropped, the second /dev/pts/77 is dropped as a repeat, and my
    // port is quoted for its blank, so /dev/pts/77,"my port" is added after the system names.
    ASSERT_EQ(setenv("QUENMAR_SERIAL_PORTS", "/dev/pts/77,,my port,/dev/pts/77,", 1), 0);
    const std::string all = GetSerialPortNames();
    unsetenv("QUENMAR_SERIAL_PORTS");

    const std::string extra = "/dev/pts/77,\"my port\"";
    // With no system ports the extra names stand alone, with no leading comma.
    EXPECT_EQ(all, system.empty() ? extra : system + "," + extra);
    std::vector<std::string> names = SplitPortNames(all);
    EXPECT_EQ(std::count(names.begin(), names.end(), "/dev/pts/77"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "my port"), 1) << "quotes undone";
}

// Blanks around each name belong to the list's layout; a blank inside a name stays.
TEST(SerialPortNames, BlanksAroundEnvironmentNamesAreDropped) {
    ASSERT_EQ(unsetenv("QUENMAR_SERIAL_PORTS"), 0);
    const std::string system = GetSerialPortNames();
    // Blanks and tabs around each name are removed, the blank inside my port stays and gets the
    // name quoted, and the empty trailing name is dropped.
    ASSERT_EQ(setenv("QUENMAR_SERIAL_PORTS", "/dev/pts/71, /dev/pts/72 ,\t \"my port\" ,  ", 1), 0);
    const std::string all = GetSerialPortNames();
    unsetenv("QUENMAR_SERIAL_PORTS");
    const std::string extra = "/dev/pts/71,/dev/pts/72,\"my port\"";
    EXPECT_EQ(all, system.empty() ? extra : system + "," + extra);
}

}  // namespace
