// The Windows serial line against real COM ports. The test runner maps them (under wine, to
// pseudo-terminals) and names them in the environment:
//   QUENMAR_TEST_ECHO_PORT  a port whose far end sends back every byte it receives;
//   QUENMAR_TEST_SIM_PORT   a port with the device simulator at its far end, and
//   QUENMAR_TEST_SIM_OUT    the file where the simulator writes the image it received.
// Without them the cases that need a peer are skipped.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "engine/serial_transport.h"
#include "boot/boot.h"
#include "serial/serial_line.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Wine's ntdll exports its version; Windows' does not.
bool UnderWine() {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::string EnvOrEmpty(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// Collects input until `count` bytes came or `limit` passed.
std::string ReadBytes(TSerialLine& line, std::size_t count, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    std::string got;
    while (got.size() < count && Clock::now() < deadline) {
        got += line.Receive();
        if (got.size() < count) line.CanRead(50);
    }
    return got;
}

// Collects input until it ends with `tail` or `limit` passed.
std::string ReadUntil(TSerialLine& line, const std::string& tail, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    std::string got;
    while (Clock::now() < deadline) {
        got += line.Receive();
        if (got.size() >= tail.size() &&
            got.compare(got.size() - tail.size(), tail.size(), tail) == 0)
            break;
        line.CanRead(50);
    }
    return got;
}

class EchoLine : public testing::Test {
  protected:
    void SetUp() override {
        port_ = EnvOrEmpty("QUENMAR_TEST_ECHO_PORT");
        if (port_.empty()) GTEST_SKIP() << "no echo port given (QUENMAR_TEST_ECHO_PORT)";
        line_.Connect(port_);
        ASSERT_TRUE(line_.IsOpen()) << "cannot open " << port_;
        line_.Configure(115200, 8, 'N', 0, false, false);
    }

    std::string port_;
    TSerialLine line_;
};

TEST(SerialLineWin32, FailedConnectKeepsNameAndDoesNothing) {
    TSerialLine line;
    for (const std::string name : {"COM250", "\\\\.\\COM251", "quenmar-no-such-device"}) {
        line.Connect(name);
        EXPECT_FALSE(line.IsOpen()) << name;
        EXPECT_EQ(line.Device(), name);
        EXPECT_EQ(line.LastError().Cause, TOpenCause::NotFound) << name;
        EXPECT_EQ(line.SendText("abc"), 0);
        EXPECT_EQ(line.Receive(), "");
        EXPECT_FALSE(line.CanRead(0));
        EXPECT_FALSE(line.Cts());
        line.Configure(9600, 8, 'N', 0, false, false);
        line.Flush();
        line.Purge();
        line.Close();
    }
}

TEST(SerialLineWin32, RefusesFileThatIsNoSerialDevice) {
    TempDir dir;
    const std::string file = dir.Write("not-a-port", "x");
    TSerialLine line;
    line.Connect(file);
    EXPECT_FALSE(line.IsOpen());
    EXPECT_EQ(line.Device(), file);
    EXPECT_EQ(line.LastError().Cause, TOpenCause::NotSerialDevice);
}

TEST_F(EchoLine, ConnectsClosesAndConnectsAgain) {
    EXPECT_EQ(line_.Device(), port_);
    line_.Close();
    EXPECT_FALSE(line_.IsOpen());
    line_.Close();  // closing a closed line does nothing
    line_.Connect(port_);
    EXPECT_TRUE(line_.IsOpen());
    EXPECT_TRUE(line_.Cts());  // a pseudo-terminal has no modem lines: reported on
}

// Share mode 0 keeps every other opening out on Windows. Wine hands a COM port to as many
// openers as ask, so it cannot show this.
TEST_F(EchoLine, SecondOpeningFailsWhileHeld) {
    if (UnderWine()) GTEST_SKIP() << "wine does not enforce exclusive opening of COM ports";
    TSerialLine second;
    second.Connect(port_);
    EXPECT_FALSE(second.IsOpen());
    line_.Close();
    second.Connect(port_);
    EXPECT_TRUE(second.IsOpen());
}

// Every byte value passes both ways unchanged, CR, LF, NUL and Ctrl-Z included, under
// each line setting the component can choose (no flow control: the peer does not take
// part in a handshake).
TEST_F(EchoLine, BytesPassUnchangedUnderEachSetting) {
    struct Setting {
        int baud;
        int dataBits;
        char parity;
        int stopBitsCode;
    };
    const Setting settings[] = {
        {115200, 8, 'N', 0}, {9600, 8, 'E', 2}, {56000, 8, 'O', 0}, {921600, 8, 'N', 2}};
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    for (const Setting& s : settings) {
        line_.Configure(s.baud, s.dataBits, s.parity, s.stopBitsCode, false, false);
        ASSERT_TRUE(line_.IsOpen());
        EXPECT_EQ(line_.SendBuffer(all.data(), static_cast<int>(all.size())), 256);
        EXPECT_EQ(ReadBytes(line_, all.size(), 10s), all) << s.baud << " baud";
    }
    line_.Configure(115200, 8, 'N', 0, true, false);  // XON/XOFF set and cleared again
    line_.Configure(115200, 8, 'N', 0, false, false);
    EXPECT_EQ(line_.SendText("$#\r\n"), 4);
    EXPECT_EQ(ReadBytes(line_, 4, 10s), "$#\r\n");
    EXPECT_FALSE(line_.CanRead(0));
}

TEST_F(EchoLine, LargeWriteComesBackWhole) {
    std::string big(100000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7) & 0xFF);
    auto writer = std::async(std::launch::async, [&] {
        return line_.SendBuffer(big.data(), static_cast<int>(big.size()));
    });
    const std::string back = ReadBytes(line_, big.size(), 60s);
    ASSERT_EQ(writer.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(writer.get(), static_cast<int>(big.size()));
    EXPECT_EQ(back.size(), big.size());
    EXPECT_TRUE(back == big);
}

// The comm event may end before anything arrived (wine ends it at once on a
// pseudo-terminal, whose modem lines it cannot read). CanRead still waits its full time.
TEST_F(EchoLine, CanReadWaitsOutItsTimeOnASilentLine) {
    for (const int timeoutMs : {300, 120, 1}) {
        const auto start = Clock::now();
        EXPECT_FALSE(line_.CanRead(timeoutMs));
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(timeoutMs)) << timeoutMs << " ms";
    }
    // The waits that ended by time-out left nothing pending: input is still seen.
    EXPECT_EQ(line_.SendText("x"), 1);
    EXPECT_TRUE(line_.CanRead(10000));
    EXPECT_EQ(ReadBytes(line_, 1, 5s), "x");
}

TEST_F(EchoLine, WaitingThreadWakesWhenByteArrives) {
    auto waiter = std::async(std::launch::async, [&] { return line_.CanRead(60000); });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(line_.SendText("C"), 1);
    ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
    EXPECT_EQ(ReadBytes(line_, 1, 5s), "C");
}

// Close ends the waits of other threads at once: the one that holds the comm event and
// the one that polls beside it. Neither may wait for the peer to go away.
TEST_F(EchoLine, CloseEndsTheWaitsOfOtherThreads) {
    auto first = std::async(std::launch::async, [&] { return line_.CanRead(120000); });
    auto second = std::async(std::launch::async, [&] { return line_.CanRead(120000); });
    std::this_thread::sleep_for(200ms);
    line_.Close();
    ASSERT_EQ(first.wait_for(30s), std::future_status::ready) << "a waiter outlived the close";
    ASSERT_EQ(second.wait_for(30s), std::future_status::ready) << "a waiter outlived the close";
    EXPECT_FALSE(first.get());
    EXPECT_FALSE(second.get());
    EXPECT_FALSE(line_.IsOpen());
    line_.Connect(port_);  // and the port opens again afterwards
    EXPECT_TRUE(line_.IsOpen());
}

TEST_F(EchoLine, ConnectElsewhereEndsTheWaitOfAnotherThread) {
    auto waiter = std::async(std::launch::async, [&] { return line_.CanRead(120000); });
    std::this_thread::sleep_for(200ms);
    line_.Connect(port_);
    ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(waiter.get());
    EXPECT_TRUE(line_.IsOpen());
}

// Input that arrives just as a wait begins, and reconnects that end waits, over and over:
// every comm event the line stops must end promptly, so the waiting thread keeps coming
// back and the reconnects are never held up.
TEST_F(EchoLine, WaitsStopPromptlyWhileInputFlowsAndTheLineReconnects) {
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    auto waiter = std::async(std::launch::async, [&] {
        while (!stop) {
            line_.CanRead(1 + rounds % 7);
            line_.Receive();
            ++rounds;
        }
    });
    for (int i = 0; i < 40; ++i) {
        line_.SendText(std::string(32, static_cast<char>('a' + i % 26)));
        std::this_thread::sleep_for(std::chrono::milliseconds(i % 5));
        if (i % 4 == 3) line_.Connect(port_);
        ASSERT_TRUE(line_.IsOpen());
    }
    stop = true;
    ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready) << "a stopped wait did not end";
    EXPECT_GT(rounds.load(), 0);
}

TEST_F(EchoLine, ThreadsShareOneLine) {
    const std::string outgoing(3000, 'o');
    std::atomic<bool> stop{false};
    std::string received;
    std::thread waiter([&] {
        while (!stop) line_.CanRead(20);
    });
    std::thread reader([&] {
        const auto deadline = Clock::now() + 30s;
        while (received.size() < outgoing.size() && Clock::now() < deadline) {
            received += line_.Receive();
            line_.CanRead(5);
        }
    });
    std::thread writer([&] {
        for (std::size_t i = 0; i < outgoing.size(); i += 100)
            line_.SendText(outgoing.substr(i, 100));
    });
    writer.join();
    reader.join();
    stop = true;
    waiter.join();
    EXPECT_EQ(received, outgoing);
}

// The whole update over a COM port: probe, bootloader entry, "TE" polls until "C", then
// 200 XMODEM-CRC blocks through the window's transport, and the simulator's copy of the
// image compared byte for byte.
TEST(SerialLineWin32Device, DetectEnterBootloaderAndSendImage) {
    const std::string port = EnvOrEmpty("QUENMAR_TEST_SIM_PORT");
    const std::string outPath = EnvOrEmpty("QUENMAR_TEST_SIM_OUT");
    if (port.empty() || outPath.empty())
        GTEST_SKIP() << "no simulator port given (QUENMAR_TEST_SIM_PORT, QUENMAR_TEST_SIM_OUT)";
    namespace boot = quenmar::boot;

    TSerialLine line;
    line.Connect(port);
    ASSERT_TRUE(line.IsOpen()) << "cannot open " << port;
    line.Configure(boot::kBaudRate, 8, 'N', 0, false, false);

    EXPECT_EQ(line.SendText(std::string(boot::kProbe)), 4);
    EXPECT_EQ(ReadUntil(line, "%", 10s), "##%");

    line.SendText(std::string(boot::kBootEntry));
    line.SendText(std::string(boot::kBootConfirm));
    std::string answer;
    for (int poll = 0; poll < boot::kBootPollLimit && answer.find('C') == std::string::npos;
         ++poll) {
        line.SendText(std::string(boot::kBootPoll));
        answer += ReadUntil(line, "C", boot::kBootPollInterval);
    }
    ASSERT_NE(answer.find('C'), std::string::npos) << "the bootloader never asked for data";

    std::vector<std::uint8_t> image(200 * boot::kBlockSize);
    std::uint32_t x = 12345;
    for (auto& b : image) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    SerialLineTransport transport(line);
    std::int32_t blockNumber = 1;
    const boot::XmodemResult result = boot::SendImage(
        transport, image.data(), static_cast<std::int64_t>(image.size()), blockNumber, {});
    EXPECT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.blocksSent, 200);
    line.Close();

    // The simulator writes its copy once it has acknowledged the end of transfer.
    std::string copy;
    const auto deadline = Clock::now() + 20s;
    while (copy.size() < image.size() && Clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        copy = ReadWholeFile(outPath);
    }
    ASSERT_EQ(copy.size(), image.size());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), copy.begin(), [](std::uint8_t a, char b) {
        return a == static_cast<std::uint8_t>(b);
    }));
}

}  // namespace
