// quenmar-flash end to end: the built program runs as a child process with a private home and
// configuration folder, against the device simulator on a pseudo-terminal and a firmware server on
// loopback. Its exit status, its output and the image the simulated device received are checked.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "support/loopback_port.h"
#include "support/temp_dir.h"
#include "firmware/pex_writer.h"

namespace {

using namespace std::chrono_literals;
using flashtest::ChildExit;
using flashtest::ChildProcess;
using flashtest::ReadFile;

// Distinctive passphrases: any echo of either in the tool's output is found.
constexpr char kPassphrase[] = "Mq4!quokka-Veil";
constexpr char kSettingsPassphrase[] = "Lynx#82-settings";
// The download location on the maker's server (host and port come from the settings).
constexpr char kFirmwarePath[] = "/uploads/161121/quenmar.pex";
// Generous: the slowest run (the bootloader that never asks) takes about 13 s.
constexpr auto kRunLimit = 45s;

const std::string kBinDir = QUENMAR_BIN_DIR;


// The records of tests/data/sample-firmware.hex, without their line ends.
std::vector<std::string> SampleRecords() {
    std::istringstream in(ReadFile(std::string(QUENMAR_TEST_DATA_DIR) + "/sample-firmware.hex"));
    std::vector<std::string> records;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) records.push_back(line);
    }
    return records;
}

// The image a device must receive for `records`, worked out here independently of the loader:
// data records (type 00) at their 16-bit address on a zeroed buffer up to the highest end, then
// 0xFF up to a whole number of 128-byte blocks.
std::vector<std::uint8_t> ExpectedImage(const std::vector<std::string>& records) {
    std::vector<std::uint8_t> image(0x10000 + 0x100, 0);
    std::size_t end = 0;
    for (const std::string& record : records) {
        std::vector<std::uint8_t> bytes;
        for (std::size_t i = 1; i + 1 < record.size(); i += 2)
            bytes.push_back(static_cast<std::uint8_t>(std::stoi(record.substr(i, 2), nullptr, 16)));
        if (bytes.size() < 5 || bytes[3] != 0x00) continue;
        const std::size_t address = bytes[1] << 8 | bytes[2];
        std::copy(bytes.begin() + 4, bytes.begin() + 4 + bytes[0], image.begin() + address);
        end = std::max(end, address + bytes[0]);
    }
    image.resize(end);
    while (image.size() % 128 != 0) image.push_back(0xFF);
    return image;
}

// One finished run of the tool.
struct RunResult {
    ChildExit exit;
    std::string out;
    std::string err;
    double seconds = 0;

    bool Exited(int code) const { return exit.exited && exit.exitCode == code; }
    bool OutHas(const std::string& part) const { return out.find(part) != std::string::npos; }
    bool ErrHas(const std::string& part) const { return err.find(part) != std::string::npos; }
};

std::ostream& operator<<(std::ostream& os, const RunResult& r) {
    os << "\n--- exit " << (r.exit.timedOut ? "TIMED OUT" : "") << r.exit.exitCode << " signal "
       << r.exit.signal << " after " << r.seconds << " s\n--- stdout\n"
       << r.out << "--- stderr\n"
       << r.err << "---";
    return os;
}

// The device simulator on its own pseudo-terminal; ended (by its process id) when destroyed.
class DeviceSim {
  public:
    DeviceSim(const TempDir& dir, std::vector<std::string> args)
        : image_(dir.File("received.bin")), log_(dir.File("sim.err")) {
        args.insert(args.end(), {"--out", image_, "--timeout", "120"});
        const std::string out = dir.File("sim.out");
        process_ = std::make_unique<ChildProcess>(kBinDir + "/device-sim", args,
                                                  flashtest::EnvironmentWith({}, {}), out, log_);
        pty_ = flashtest::WaitForFirstLine(out, 10s);
        if (pty_.empty()) throw std::runtime_error("device-sim printed no pty: " + ReadFile(log_));
    }

    const std::string& Pty() const { return pty_; }
    // The simulator ends by itself once it has stored a complete image.
    ChildExit Finish(std::chrono::milliseconds limit) { return process_->Wait(limit); }
    std::vector<std::uint8_t> ReceivedImage() const {
        const std::string bytes = ReadFile(image_);
        return {bytes.begin(), bytes.end()};
    }
    std::string Log() const { return ReadFile(log_); }

  private:
    std::string image_;
    std::string log_;
    std::string pty_;
    std::unique_ptr<ChildProcess> process_;
};

// A firmware server on a free loopback port that answers the download path.
class FirmwareServer {
  public:
    FirmwareServer(std::string body, int status) : body_(std::move(body)), status_(status) {
        server_.Get(kFirmwarePath, [this](const httplib::Request&, httplib::Response& res) {
            ++requests_;
            res.status = status_;
            res.set_content(body_, "application/octet-stream");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    }
    ~FirmwareServer() {
        server_.stop();
        thread_.join();
    }
    std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
    int Requests() const { return requests_; }

  private:
    std::string body_;
    int status_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::atomic<int> requests_{0};
};


class FlashTool : public testing::Test {
  protected:
    void SetUp() override {
        home_ = dir_.File("home");
        std::filesystem::create_directories(home_ + "/.config");
        runtime_ = dir_.File("runtime");
        std::filesystem::create_directories(runtime_);
        ::chmod(runtime_.c_str(), 0700);
    }

    std::string ConfigHome() const { return home_ + "/.config"; }
    std::string WorkFolder() const { return home_ + "/QuenmarData/UpDate"; }

    void WriteSettings(const std::string& passphrase, const std::string& serverHost) {
        dir_.Write("home/.config/Quenmar/updater.ini",
                   "[firmware]\npassphrase=" + passphrase + "\nserver_host=" + serverHost + "\n");
    }

    std::string WritePex(const std::string& name, const std::vector<std::string>& records,
                         const std::string& passphrase) {
        return dir_.Write(name, EncodePexText(records, passphrase));
    }

    // Starts quenmar-flash with `args`; `serialPorts` is the extra port list it is given.
    struct Started {
        std::unique_ptr<ChildProcess> tool;
        std::string stem;
        std::chrono::steady_clock::time_point start;
        std::string Out() const { return ReadFile(stem + ".out"); }
    };
    Started Start(const std::vector<std::string>& args, const std::string& serialPorts) {
        std::map<std::string, std::string> env{{"HOME", home_},
                                               {"XDG_CONFIG_HOME", ConfigHome()},
                                               {"XDG_RUNTIME_DIR", runtime_},
                                               {"QT_QPA_PLATFORM", "offscreen"},
                                               {"QUENMAR_SERIAL_PORTS", serialPorts}};
        // Under the sanitizer build the tool's leak check must not trip over the toolkit's own.
        if (std::getenv("LSAN_OPTIONS") == nullptr) {
            env["LSAN_OPTIONS"] =
                "suppressions=" + std::string(QUENMAR_TEST_DATA_DIR) + "/../lsan.supp";
        }
        Started s;
        s.stem = dir_.File("flash-" + std::to_string(++runs_));
        s.start = std::chrono::steady_clock::now();
        s.tool = std::make_unique<ChildProcess>(
            kBinDir + "/quenmar-flash", args,
            flashtest::EnvironmentWith(env, {"DISPLAY", "WAYLAND_DISPLAY"}), s.stem + ".out",
            s.stem + ".err");
        return s;
    }

    // Waits for a started run to end. Checks on every run that neither passphrase shows in its
    // output.
    RunResult Finish(Started& s, std::chrono::milliseconds limit = kRunLimit) {
        RunResult r;
        r.exit = s.tool->Wait(limit);
        s.tool.reset();
        r.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - s.start).count();
        r.out = ReadFile(s.stem + ".out");
        r.err = ReadFile(s.stem + ".err");
        for (const char* secret : {kPassphrase, kSettingsPassphrase}) {
            EXPECT_FALSE(r.OutHas(secret) || r.ErrHas(secret)) << "passphrase shown" << r;
        }
        EXPECT_FALSE(r.exit.timedOut) << r;
        // In the sanitizer build the tool is instrumented too; a report fails every case.
        EXPECT_FALSE(r.ErrHas("Sanitizer") || r.ErrHas("runtime error:")) << r;
        return r;
    }

    RunResult Run(const std::vector<std::string>& args, const std::string& serialPorts,
                  std::chrono::milliseconds limit = kRunLimit) {
        Started s = Start(args, serialPorts);
        return Finish(s, limit);
    }

    // The checks of a completed update: exit 0, the final text, a silent standard error, and the
    // simulated device holding exactly the sample firmware's image.
    void ExpectCompleted(const RunResult& r, DeviceSim& device) {
        EXPECT_TRUE(r.Exited(0)) << r;
        EXPECT_TRUE(r.OutHas("\nUpdate completed !\n")) << r;
        EXPECT_TRUE(r.OutHas("Firmware ready: 6016 bytes")) << r;
        EXPECT_TRUE(r.OutHas("[4/4] Starting the bootloader")) << r;
        EXPECT_TRUE(r.OutHas("100%  47/47 blocks")) << r;
        EXPECT_FALSE(r.ErrHas("quenmar-flash:")) << r;
        const ChildExit sim = device.Finish(10s);
        EXPECT_TRUE(sim.exited && sim.exitCode == 0) << device.Log();
        const std::vector<std::uint8_t> expected = ExpectedImage(SampleRecords());
        ASSERT_EQ(expected.size(), 6016u);  // the oracle agrees with the loader's log
        const std::vector<std::uint8_t> received = device.ReceivedImage();
        EXPECT_EQ(received.size(), expected.size());
        EXPECT_TRUE(received == expected) << "the device received another image";
    }

    TempDir dir_;
    std::string home_;
    std::string runtime_;
    int runs_ = 0;
};

TEST_F(FlashTool, LocalFileUpdatesTheDeviceFoundBySearch) {
    DeviceSim device(dir_, {});
    const std::string pex = WritePex("sample.pex", SampleRecords(), kPassphrase);
    const RunResult r = Run({"--file", pex, "--passphrase", kPassphrase}, device.Pty());
    ExpectCompleted(r, device);
    EXPECT_TRUE(r.OutHas("[2/4] Loading " + pex + "\n")) << r;
    EXPECT_TRUE(r.OutHas("    > Loading file :  " + pex + "\n")) << r;
    EXPECT_TRUE(r.OutHas("[3/4] Looking for the device on the serial ports\n")) << r;
    EXPECT_TRUE(r.OutHas("Device answered on " + device.Pty() + "\n")) << r;
    // The working folder lies in the private home, never in the user's own.
    EXPECT_TRUE(std::filesystem::is_directory(WorkFolder()));
}

TEST_F(FlashTool, NamedPortUpdatesTheDeviceWithoutSearching) {
    DeviceSim device(dir_, {});
    const std::string pex = WritePex("sample.pex", SampleRecords(), kPassphrase);
    const RunResult r = Run(
        {"--port", device.Pty(), "--file", pex, "--passphrase=" + std::string(kPassphrase)}, "");
    ExpectCompleted(r, device);
    EXPECT_TRUE(r.OutHas("[3/4] Connecting to " + device.Pty() + "\n")) << r;
    EXPECT_TRUE(r.OutHas("Port " + device.Pty() + " opened\n")) << r;
    EXPECT_FALSE(r.OutHas("Looking for the device")) << r;
}

// Where the server and the passphrase come from: the settings file alone, or options that
// override a settings file whose values would fail.
struct ServerCase {
    const char* name;
    bool fromOptions;
};

void PrintTo(const ServerCase& c, std::ostream* os) {
    *os << c.name;
}

class FlashToolServer : public FlashTool, public testing::WithParamInterface<ServerCase> {};

TEST_P(FlashToolServer, DownloadedFirmwareUpdatesTheDevice) {
    const bool fromOptions = GetParam().fromOptions;
    const std::string passphrase = fromOptions ? kPassphrase : kSettingsPassphrase;
    FirmwareServer server(EncodePexText(SampleRecords(), passphrase), 200);
    DeviceSim device(dir_, {});
    std::vector<std::string> args;
    if (fromOptions) {
        WriteSettings(kSettingsPassphrase, "127.0.0.1:" + std::to_string(ClosedPort()));
        args = {"--server", server.Host(), "--passphrase", kPassphrase};
    } else {
        WriteSettings(kSettingsPassphrase, server.Host());
    }
    const RunResult r = Run(args, device.Pty());
    ExpectCompleted(r, device);
    EXPECT_TRUE(r.OutHas("[2/4] Downloading from " + server.Host() + "\n")) << r;
    EXPECT_EQ(server.Requests(), 1);
    // The downloaded file and the working folders are gone once the image is in memory.
    EXPECT_FALSE(std::filesystem::exists(WorkFolder() + "/quenmar.pex"));
    EXPECT_FALSE(std::filesystem::exists(home_ + "/QuenmarData"));
}

INSTANTIATE_TEST_SUITE_P(Cases, FlashToolServer,
                         testing::Values(ServerCase{"settings_file", false},
                                         ServerCase{"options_override_settings", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FlashTool, NoDeviceAnsweringFailsAfterTheSearch) {
    // A pseudo-terminal pair whose far end the test holds and never answers on.
    int master = -1;
    int slave = -1;
    char name[256] = {};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    ::close(slave);  // the tool opens the slave by name
    const std::string pex = WritePex("sample.pex", SampleRecords(), kPassphrase);
    const RunResult r = Run({"--file", pex, "--passphrase", kPassphrase}, name);

    EXPECT_TRUE(r.Exited(1)) << r;
    EXPECT_TRUE(r.ErrHas("quenmar-flash: no device answered on the serial ports (")) << r;
    EXPECT_TRUE(r.ErrHas(name)) << "the searched ports are named" << r;
    EXPECT_TRUE(r.ErrHas("name the port with --port")) << r;
    EXPECT_TRUE(r.OutHas("[3/4] Looking for the device on the serial ports\n")) << r;
    EXPECT_FALSE(r.OutHas("Update completed !")) << r;
    EXPECT_FALSE(r.OutHas("[4/4]")) << r;

    // The search did probe this port.
    std::string heard;
    char buffer[512];
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;) heard.append(buffer, n);
    ::close(master);
    EXPECT_NE(heard.find("$#\r\n"), std::string::npos) << "no probe on " << name;
}

// A firmware file the tool must refuse before it looks for a device.
struct BadFileCase {
    const char* name;
    int corruptChecksumOfLine;  // 0: none
    bool wrongPassphrase;
    bool missing;
    const char* outPart;  // expected on standard output ("" for none)
    const char* errPart;  // expected on standard error
};

void PrintTo(const BadFileCase& c, std::ostream* os) {
    *os << c.name;
}

class FlashToolBadFile : public FlashTool, public testing::WithParamInterface<BadFileCase> {};

TEST_P(FlashToolBadFile, RefusedWithTheReason) {
    const BadFileCase& c = GetParam();
    std::vector<std::string> records = SampleRecords();
    if (c.corruptChecksumOfLine > 0) {
        std::string& record = records[c.corruptChecksumOfLine - 1];
        const int checksum = std::stoi(record.substr(record.size() - 2), nullptr, 16);
        char text[3];
        std::snprintf(text, sizeof text, "%02X", (checksum + 1) & 0xFF);
        record.replace(record.size() - 2, 2, text);
    }
    std::string pex = dir_.File("absent.pex");
    if (!c.missing) pex = WritePex("bad.pex", records, c.wrongPassphrase ? "other" : kPassphrase);

    const RunResult r = Run({"--file", pex, "--passphrase", kPassphrase}, "");
    EXPECT_TRUE(r.Exited(1)) << r;
    if (*c.outPart != '\0') {
        EXPECT_TRUE(r.OutHas(c.outPart)) << r;
    }
    EXPECT_TRUE(r.ErrHas(c.errPart)) << r;
    EXPECT_FALSE(r.OutHas("[3/4]")) << r;
    EXPECT_FALSE(r.OutHas("Update completed !")) << r;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlashToolBadFile,
    testing::Values(
        BadFileCase{"checksum_of_line_2", 2, false, false,
                    "    > CheckSum error in .hex file, line 2\n",
                    "quenmar-flash: Error detect in update file. Sorry, we can't continue.\n"
                    "quenmar-flash: CheckSum error in .hex file, line 2\n"},
        BadFileCase{"other_passphrase", 0, true, false, "error in .hex file, line 1\n",
                    "in .hex file, line 1\n"},
        BadFileCase{"missing_file", 0, false, true, "", "quenmar-flash: Cannot open file \""}),
    [](const auto& info) { return std::string(info.param.name); });

// A download that gives no usable firmware.
struct DownloadCase {
    const char* name;
    int status;  // 0: no server at all
    const char* errPart;
};

void PrintTo(const DownloadCase& c, std::ostream* os) {
    *os << c.name;
}

class FlashToolDownload : public FlashTool, public testing::WithParamInterface<DownloadCase> {};

TEST_P(FlashToolDownload, FailsWithTheReason) {
    std::unique_ptr<FirmwareServer> server;
    std::string host = "127.0.0.1:" + std::to_string(ClosedPort());
    if (GetParam().status != 0) {
        server = std::make_unique<FirmwareServer>("<html>Not Found</html>", GetParam().status);
        host = server->Host();
    }
    const RunResult r = Run({"--server", host, "--passphrase", kPassphrase}, "");
    EXPECT_TRUE(r.Exited(1)) << r;
    EXPECT_TRUE(r.ErrHas(GetParam().errPart)) << r;
    EXPECT_FALSE(r.OutHas("[3/4]")) << r;
    if (GetParam().status == 0) {
        EXPECT_TRUE(r.ErrHas("http://" + host + kFirmwarePath)) << "the URL is named" << r;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlashToolDownload,
    testing::Values(DownloadCase{"server_unreachable", 0,
                                 "quenmar-flash: Problem with internet download firmware file."},
                    DownloadCase{"not_found_page", 404,
                                 "quenmar-flash: Error detected in the update downloaded file."}),
    [](const auto& info) { return std::string(info.param.name); });

// The device misbehaves once the bootloader has been asked for.
struct DeviceFaultCase {
    const char* name;
    std::vector<std::string> simArgs;
    const char* errPart;
};

void PrintTo(const DeviceFaultCase& c, std::ostream* os) {
    *os << c.name;
}

class FlashToolDeviceFault : public FlashTool,
                             public testing::WithParamInterface<DeviceFaultCase> {};

TEST_P(FlashToolDeviceFault, FailsWithoutClaimingSuccess) {
    DeviceSim device(dir_, GetParam().simArgs);
    const std::string pex = WritePex("sample.pex", SampleRecords(), kPassphrase);
    const RunResult r = Run({"--file", pex, "--passphrase", kPassphrase}, device.Pty());
    EXPECT_TRUE(r.Exited(1)) << r;
    EXPECT_TRUE(r.ErrHas(GetParam().errPart)) << r;
    EXPECT_TRUE(r.OutHas("[4/4] Starting the bootloader")) << r;
    for (const char* claim : {"Update completed !", "Success"}) {
        EXPECT_FALSE(r.OutHas(claim) || r.ErrHas(claim)) << claim << r;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlashToolDeviceFault,
    testing::Values(DeviceFaultCase{"every_block_refused",
                                    {"--nak-always"},
                                    "quenmar-flash: Update failed: Block 1 refused 10 times. The "
                                    "device stays in its bootloader; run the update again.\n"},
                    DeviceFaultCase{"cancelled_at_block_3",
                                    {"--cancel-at", "3"},
                                    "Update failed: Transfer cancelled by the device at block 3."},
                    DeviceFaultCase{"bootloader_never_asks",
                                    {"--never-c"},
                                    "quenmar-flash: the device's bootloader did not answer\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The device answers late, never, or out of turn: the exit status says what the device confirmed.
TEST_F(FlashTool, SlowAnswersAndARefusedBlockStillGiveTheExactImage) {
    // Every ACK 3.5 s late and block 3 refused once; a short firmware keeps the run near 20 s.
    std::vector<std::string> records = SampleRecords();
    records.erase(records.begin() + 25, records.end() - 1);  // 24 data records: 3 blocks
    DeviceSim device(dir_, {"--ack-delay", "3500", "--nak-block", "3"});
    const std::string pex = WritePex("short.pex", records, kPassphrase);
    const RunResult r = Run({"--file", pex, "--passphrase", kPassphrase}, device.Pty(), 90s);
    EXPECT_TRUE(r.Exited(0)) << r;
    EXPECT_TRUE(r.OutHas("\nUpdate completed !\n")) << r;
    const ChildExit sim = device.Finish(10s);
    EXPECT_TRUE(sim.exited && sim.exitCode == 0) << device.Log();
    EXPECT_NE(device.Log().find("1 refusal(s)"), std::string::npos) << device.Log();
    EXPECT_TRUE(device.ReceivedImage() == ExpectedImage(records)) << device.Log();
}

TEST_F(FlashTool, SilentDeviceGetsTheImageButExit3) {
    DeviceSim device(dir_, {"--silent"});
    const std::string pex = WritePex("sample.pex", SampleRecords(), kPassphrase);
    const RunResult r = Run({"--file", pex, "--passphrase", kPassphrase}, device.Pty());
    EXPECT_TRUE(r.Exited(3)) << r;
    EXPECT_TRUE(r.OutHas("Firmware sent, but the device did not confirm it. Check that the "
                         "device restarted.\n"))
        << r;
    for (const char* claim : {"Update completed !", "Success"}) {
        EXPECT_FALSE(r.OutHas(claim) || r.ErrHas(claim)) << claim << r;
    }
    const ChildExit sim = device.Finish(30s);
    EXPECT_TRUE(sim.exited && sim.exitCode == 0) << device.Log();
}

TEST_F(FlashTool, CrcRequestDuringTheSearchStartsNothing) {
    // The reply frames as the packet "C": no bootloader was asked for, so no transfer starts.
    DeviceSim device(dir_, {"--probe-reply", "#C%"});
    const std::string pex = WritePex("sample.pex", SampleRecords(), kPassphrase);
    const RunResult r = Run({"--file", pex, "--passphrase", kPassphrase}, device.Pty());
    EXPECT_TRUE(r.Exited(1)) << r;
    EXPECT_TRUE(r.ErrHas("quenmar-flash: no device answered on the serial ports (")) << r;
    EXPECT_TRUE(r.OutHas("Ignored a request for data (\"C\") outside the wait for the bootloader"))
        << r;
    EXPECT_FALSE(r.OutHas("[4/4]")) << r;
    EXPECT_FALSE(r.OutHas("Update completed !")) << r;
    EXPECT_EQ(device.Log().find("bootloader entry received"), std::string::npos) << device.Log();
    EXPECT_TRUE(device.ReceivedImage().empty()) << "frames reached the device";
}

// A stop signal in each phase: one line says where, the working folder is clean, and the exit
// status is 128 + the signal.
struct StopCase {
    const char* name;
    enum Phase { kDownload, kSearch, kTransfer } phase;
    int signal;
    const char* waitFor;  // standard output shows this before the signal is sent
    const char* errLine;
};

void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

class FlashToolStop : public FlashTool, public testing::WithParamInterface<StopCase> {};

TEST_P(FlashToolStop, StopsCleanlyWhereItIs) {
    const StopCase& c = GetParam();
    const std::string pex = WritePex("sample.pex", SampleRecords(), kPassphrase);
    std::unique_ptr<DeviceSim> device;
    int listener = -1;
    std::vector<std::string> args{"--passphrase", kPassphrase};
    std::string ports;
    if (c.phase == StopCase::kDownload) {
        // A server that takes the request and never answers.
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(listener, 4), 0);
        socklen_t length = sizeof address;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        args.insert(args.end(), {"--server", "127.0.0.1:" + std::to_string(ntohs(address.sin_port))});
    } else {
        // Slow answers keep the transfer going long enough; --no-probe-answer keeps the search.
        device = std::make_unique<DeviceSim>(
            dir_, c.phase == StopCase::kSearch ? std::vector<std::string>{"--no-probe-answer"}
                                               : std::vector<std::string>{"--ack-delay", "300"});
        args.insert(args.end(), {"--file", pex});
        ports = device->Pty();
    }
    Started run = Start(args, ports);
    const auto deadline = std::chrono::steady_clock::now() + 40s;
    while (run.Out().find(c.waitFor) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(run.Out().find(c.waitFor), std::string::npos) << run.Out();
    ASSERT_TRUE(run.tool->Signal(c.signal));
    const RunResult r = Finish(run, 20s);
    if (listener >= 0) ::close(listener);

    EXPECT_TRUE(r.Exited(128 + c.signal)) << r;
    EXPECT_TRUE(r.ErrHas(std::string("quenmar-flash: ") + c.errLine)) << r;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line" << r;
    EXPECT_FALSE(r.OutHas("Update completed !")) << r;
    EXPECT_FALSE(std::filesystem::exists(home_ + "/QuenmarData")) << "working folder left" << r;
    if (c.phase == StopCase::kTransfer) {
        const ChildExit sim = device->Finish(10s);
        EXPECT_TRUE(sim.exited && sim.exitCode == 2) << device->Log();
        EXPECT_NE(device->Log().find("CAN CAN received"), std::string::npos) << device->Log();
        EXPECT_TRUE(r.ErrHas("; the device stays in its bootloader\n")) << r;
        EXPECT_TRUE(device->ReceivedImage().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlashToolStop,
    testing::Values(StopCase{"download_sigint", StopCase::kDownload, SIGINT, "[2/4] Downloading",
                             "stopped by SIGINT while getting the firmware\n"},
                    StopCase{"search_sigterm", StopCase::kSearch, SIGTERM,
                             "[3/4] Looking for the device",
                             "stopped by SIGTERM during the device search\n"},
                    StopCase{"transfer_sigint", StopCase::kTransfer, SIGINT, "5/47 blocks",
                             "stopped by SIGINT during the transfer, before block "}),
    [](const auto& info) { return std::string(info.param.name); });

// Command lines the tool refuses before doing anything.
struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    const char* errPart;
};

void PrintTo(const UsageCase& c, std::ostream* os) {
    *os << c.name;
}

class FlashToolUsage : public FlashTool, public testing::WithParamInterface<UsageCase> {};

TEST_P(FlashToolUsage, ExitsWith2AndSaysWhy) {
    const RunResult r = Run(GetParam().args, "");
    EXPECT_TRUE(r.Exited(2)) << r;
    EXPECT_TRUE(r.ErrHas(std::string("quenmar-flash: ") + GetParam().errPart + "\n")) << r;
    EXPECT_TRUE(r.ErrHas("usage: quenmar-flash [options]")) << r;
    EXPECT_EQ(r.out, "") << r;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlashToolUsage,
    testing::Values(
        UsageCase{"unknown_option", {"--verbose"}, "unknown option --verbose"},
        UsageCase{"unknown_option_value_not_echoed",
                  {"--pasphrase=" + std::string(kPassphrase)},
                  "unknown option --pasphrase"},
        UsageCase{"stray_word_not_echoed",
                  {"--file", "a.pex", kPassphrase},
                  "unexpected argument (number 3); options begin with --"},
        UsageCase{"file_without_value", {"--file"}, "option --file needs a value"},
        UsageCase{
            "port_without_value", {"--file", "a.pex", "--port"}, "option --port needs a value"},
        UsageCase{
            "passphrase_without_value", {"--passphrase"}, "option --passphrase needs a value"},
        UsageCase{"empty_server", {"--server="}, "option --server needs a non-empty value"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FlashTool, HelpGoesToStandardOutput) {
    for (const char* flag : {"--help", "-h"}) {
        const RunResult r = Run({flag}, "");
        EXPECT_TRUE(r.Exited(0)) << r;
        EXPECT_EQ(r.out.rfind("usage: quenmar-flash [options]\n", 0), 0u) << r;
        EXPECT_TRUE(r.OutHas("--passphrase P")) << r;
        EXPECT_EQ(r.err, "") << r;
    }
}

}  // namespace
