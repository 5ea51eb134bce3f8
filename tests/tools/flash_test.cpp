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
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "firmware/pex_writer.h"
#include "flash_run.h"
#include "support/child_process.h"
#include "support/hex_records.h"
#include "support/device_sim.h"
#include "support/json_lines.h"
#include "support/pty.h"
#include "support/loopback_port.h"
#include "support/minisign_tool.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildExit;
using testsupport::ChildProcess;

// Distinctive passphrases: any echo of either in the tool's output is found.
constexpr char kPassphrase[] = "Mq4!quokka-Veil";
constexpr char kSettingsPassphrase[] = "Lynx#82-settings";
// The download location on the maker's server (host and port come from the settings).
constexpr char kFirmwarePath[] = "/uploads/161121/quenmar.pex";
// Generous: the slowest run (the bootloader that never asks) takes about 13 s.
constexpr auto kRunLimit = 45s;

const std::string kBinDir = QUENMAR_BIN_DIR;


using flashrun::ExpectedImage;
using flashrun::RunResult;
using flashrun::SampleRecords;

// A firmware server on a free loopback port that answers the download path and, beside it, the
// path + ".minisig" (`signatureStatus` with `signature`; 404 by default).
class FirmwareServer {
  public:
    FirmwareServer(std::string body, int status, std::string signature = {},
                   int signatureStatus = 404)
        : body_(std::move(body)),
          status_(status),
          signature_(std::move(signature)),
          signatureStatus_(signatureStatus) {
        server_.Get(kFirmwarePath, [this](const httplib::Request&, httplib::Response& res) {
            ++requests_;
            res.status = status_;
            res.set_content(body_, "application/octet-stream");
        });
        server_.Get(std::string(kFirmwarePath) + ".minisig",
                    [this](const httplib::Request&, httplib::Response& res) {
                        ++signatureRequests_;
                        res.status = signatureStatus_;
                        if (!endlessSignature_) {
                            res.set_content(signature_, "text/plain");
                            return;
                        }
                        // 200 bytes at a time without end, its length never announced.
                        res.set_chunked_content_provider(
                            "text/plain", [this](std::size_t, httplib::DataSink& sink) {
                                std::this_thread::sleep_for(50ms);
                                signatureBytesSent_ += 200;
                                return !stopping_ && sink.write(std::string(200, 'A').data(), 200);
                            });
                    });
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    }
    ~FirmwareServer() {
        stopping_ = true;
        server_.stop();
        thread_.join();
    }
    std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
    int Requests() const { return requests_; }
    int SignatureRequests() const { return signatureRequests_; }
    // From now on the signature is an endless drip; SignatureBytesSent() counts what went out.
    void MakeSignatureEndless() { endlessSignature_ = true; }
    std::size_t SignatureBytesSent() const { return signatureBytesSent_; }

  private:
    std::atomic<bool> endlessSignature_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> signatureBytesSent_{0};
    std::string body_;
    int status_;
    std::string signature_;
    int signatureStatus_;
    std::atomic<int> signatureRequests_{0};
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
        std::string Out() const { return ReadWholeFile(stem + ".out"); }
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
            testsupport::EnvironmentWith(env, {"DISPLAY", "WAYLAND_DISPLAY"}), s.stem + ".out",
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
        r.out = ReadWholeFile(s.stem + ".out");
        r.err = ReadWholeFile(s.stem + ".err");
        for (const char* secret : {kPassphrase, kSettingsPassphrase}) {
            EXPECT_FALSE(r.OutHas(secret) || r.ErrHas(secret)) << "passphrase shown" << r;
        }
        EXPECT_FALSE(r.exit.timedOut) << r;
        // In the sanitizer build the tool is instrumented too; a report fails every case.
        EXPECT_FALSE(r.ErrHas("Sanitizer") || r.ErrHas("runtime error:")) << r;
        return r;
    }

    // Starts one run for each argument list at once, then waits for them all.
    std::vector<RunResult> RunTogether(const std::vector<std::vector<std::string>>& argLists,
                                       const std::string& serialPorts = "") {
        std::vector<Started> started;
        for (const auto& args : argLists) started.push_back(Start(args, serialPorts));
        std::vector<RunResult> results;
        for (auto& s : started) results.push_back(Finish(s));
        return results;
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
        EXPECT_EQ(device.Wait(10s), DeviceSim::kOk) << device.Log();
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
    DeviceSim device({});
    const std::string pex = WritePex("sample.pex", SampleRecords(), kPassphrase);
    const RunResult r = Run({"--file", pex, "--passphrase", kPassphrase}, device.Path());
    ExpectCompleted(r, device);
    EXPECT_TRUE(r.OutHas("[2/4] Loading " + pex + "\n")) << r;
    EXPECT_FALSE(r.OutHas("> Loading file :  ")) << "log lines are for --verbose" << r;
    EXPECT_TRUE(r.OutHas("[3/4] Looking for the device on the serial ports\n")) << r;
    EXPECT_TRUE(r.OutHas("Device answered on " + device.Path() + "\n")) << r;
    // The working folder lies in the private home, never in the user's own.
    EXPECT_TRUE(std::filesystem::is_directory(WorkFolder()));
}

// Toolchains that link for a high flash base write its upper address before all the data;
// the data still go to the device at their 16-bit addresses.
TEST_F(FlashTool, OneNonZeroUpperAddressForAllDataUpdatesTheDevice) {
    DeviceSim device({});
    std::vector<std::string> records = SampleRecords();
    ASSERT_EQ(records[0], ":020000040000FA");
    records[0] = ":020000040001F9";
    const std::string pex = WritePex("high.pex", records, kPassphrase);
    const RunResult r = Run({"--file", pex, "--passphrase", kPassphrase}, device.Path());
    ExpectCompleted(r, device);
}

TEST_F(FlashTool, NamedPortUpdatesTheDeviceWithoutSearching) {
    DeviceSim device({});
    const std::string pex = WritePex("sample.pex", SampleRecords(), kPassphrase);
    const RunResult r = Run(
        {"--port", device.Path(), "--file", pex, "--passphrase=" + std::string(kPassphrase)}, "");
    ExpectCompleted(r, device);
    EXPECT_TRUE(r.OutHas("[3/4] Connecting to " + device.Path() + "\n")) << r;
    EXPECT_TRUE(r.OutHas("Port " + device.Path() + " opened\n")) << r;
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
    DeviceSim device({});
    std::vector<std::string> args;
    if (fromOptions) {
        WriteSettings(kSettingsPassphrase, "127.0.0.1:" + std::to_string(ClosedPort()));
        args = {"--server", server.Host(), "--passphrase", kPassphrase};
    } else {
        WriteSettings(kSettingsPassphrase, server.Host());
    }
    const RunResult r = Run(args, device.Path());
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
    Pty pty;
    pty.ReleaseSlave();  // the tool opens the slave by name
    const std::string name = pty.Path();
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
    pty.Poll();
    EXPECT_NE(pty.Received().find("$#\r\n"), std::string::npos) << "no probe on " << name;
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

    // --verbose: the log page's lines (the loader's diagnostics) on standard output too.
    const RunResult r = Run({"--file", pex, "--passphrase", kPassphrase, "--verbose"}, "");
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
                    "in .hex file, line 1\nquenmar-flash: Line 1 fails its checks: the file is "
                    "damaged or was made with another passphrase\n"},
        BadFileCase{"missing_file", 0, false, true, "", "quenmar-flash: Cannot open file \""}),
    [](const auto& info) { return std::string(info.param.name); });

// A local file that must never reach the device: cut short, meant for more than 64 KiB, or not a
// small regular file at all. Each is refused before the device search with its cause, and the
// one serial port the tool is given hears nothing.
struct UnsafeFileCase {
    const char* name;
    std::function<std::string(FlashTool& test, const std::string& dir)> make;  // -> the path
    const char* errPart;
};

void PrintTo(const UnsafeFileCase& c, std::ostream* os) {
    *os << c.name;
}

class FlashToolUnsafeFile : public FlashTool, public testing::WithParamInterface<UnsafeFileCase> {
  public:
    std::string Pex(const std::vector<std::string>& records) {
        return WritePex("unsafe.pex", records, kPassphrase);
    }
    std::string Write(const std::string& name, const std::string& content) {
        return dir_.Write(name, content);
    }
};

std::vector<std::string> SampleWith(std::size_t at, const std::string& record, bool replace) {
    std::vector<std::string> records = SampleRecords();
    if (replace) records.erase(records.begin() + static_cast<std::ptrdiff_t>(at));
    records.insert(records.begin() + static_cast<std::ptrdiff_t>(at), record);
    return records;
}

TEST_P(FlashToolUnsafeFile, RefusedWithItsCauseAndNoFrameWritten) {
    Pty pty;
    pty.ReleaseSlave();  // the tool opens the slave by name
    const std::string name = pty.Path();
    const std::string path = GetParam().make(*this, dir_.Path().string());
    const RunResult r = Run({"--file", path, "--passphrase", kPassphrase}, name);

    EXPECT_TRUE(r.Exited(1)) << r;
    EXPECT_TRUE(r.ErrHas(GetParam().errPart)) << r;
    EXPECT_FALSE(r.OutHas("[3/4]")) << r;
    EXPECT_FALSE(r.OutHas("Update completed !")) << r;
    pty.Poll();
    EXPECT_EQ(pty.Received(), "") << "the port heard something";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlashToolUnsafeFile,
    testing::Values(
        UnsafeFileCase{"cut_at_a_line_end",
                       [](FlashTool& t, const std::string&) {
                           std::vector<std::string> records = SampleRecords();
                           records.resize(100);
                           return static_cast<FlashToolUnsafeFile&>(t).Pex(records);
                       },
                       "quenmar-flash: Error detect in update file. Sorry, we can't continue.\n"
                       "quenmar-flash: No end-of-file record: the file is incomplete\n"},
        UnsafeFileCase{"ctrl_z_before_the_end_record",
                       [](FlashTool& t, const std::string&) {
                           const std::vector<std::string> lines =
                               EncryptPexLines(SampleRecords(), kPassphrase);
                           std::string text;
                           for (std::size_t i = 0; i + 1 < lines.size(); ++i)
                               text += lines[i] + "\r\n";
                           text += "\x1A" + lines.back() + "\r\n";
                           return static_cast<FlashToolUnsafeFile&>(t).Write("ctrlz.pex", text);
                       },
                       "quenmar-flash: No end-of-file record: the file is incomplete\n"},
        UnsafeFileCase{"second_upper_address_linear_0001",
                       [](FlashTool& t, const std::string&) {
                           return static_cast<FlashToolUnsafeFile&>(t).Pex(
                               SampleWith(3, ":020000040001F9", false));
                       },
                       "quenmar-flash: Data under a second upper address in line 4\n"},
        UnsafeFileCase{"extended_segment_address_1000",
                       [](FlashTool& t, const std::string&) {
                           return static_cast<FlashToolUnsafeFile&>(t).Pex(
                               SampleWith(5, ":020000021000EC", false));
                       },
                       "quenmar-flash: Data under a second upper address in line 6\n"},
        UnsafeFileCase{
            "dev_zero", [](FlashTool&, const std::string&) { return std::string("/dev/zero"); },
            "quenmar-flash: Cannot open file \"/dev/zero\": not a regular file (a device, "
            "pipe or socket).\n"},
        UnsafeFileCase{"named_pipe",
                       [](FlashTool&, const std::string& dir) {
                           const std::string fifo = dir + "/pipe.pex";
                           EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
                           return fifo;
                       },
                       "\": not a regular file (a device, pipe or socket).\n"},
        UnsafeFileCase{"folder",
                       [](FlashTool&, const std::string& dir) {
                           std::filesystem::create_directory(dir + "/folder.pex");
                           return dir + "/folder.pex";
                       },
                       "/folder.pex\": a folder, not a file.\n"},
        UnsafeFileCase{"file_of_65_MiB",
                       [](FlashTool& t, const std::string&) {
                           const std::string path =
                               static_cast<FlashToolUnsafeFile&>(t).Pex(SampleRecords());
                           std::filesystem::resize_file(path, 65 << 20);
                           return path;
                       },
                       "\": 68157440 bytes, more than the 67108864 a file may have.\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Three updates started together on three devices share the working folder one at a time, and
// every one completes: two download their firmware (and remove the folders after them), one
// reads a local file.
TEST_F(FlashTool, ThreeRunsAtOnceAllComplete) {
    FirmwareServer server(EncodePexText(SampleRecords(), kPassphrase), 200);
    const std::string pex = WritePex("sample.pex", SampleRecords(), kPassphrase);
    std::vector<std::unique_ptr<DeviceSim>> devices;
    for (int i = 0; i < 3; ++i) devices.push_back(std::make_unique<DeviceSim>(std::vector<std::string>{}));
    std::vector<std::vector<std::string>> args = {
        {"--port", devices[0]->Path(), "--file", pex, "--passphrase", kPassphrase},
        {"--port", devices[1]->Path(), "--server", server.Host(), "--passphrase", kPassphrase},
        {"--port", devices[2]->Path(), "--server", server.Host(), "--passphrase", kPassphrase},
    };
    const std::vector<RunResult> results = RunTogether(args);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ExpectCompleted(results[static_cast<std::size_t>(i)],
                        *devices[static_cast<std::size_t>(i)]);
    }
    EXPECT_EQ(server.Requests(), 2);
    EXPECT_FALSE(std::filesystem::exists(WorkFolder() + "/quenmar.pex"));
    EXPECT_FALSE(std::filesystem::exists(WorkFolder() + "/data.bin"));
    EXPECT_FALSE(std::filesystem::exists(WorkFolder() + "/update.lock"));
}

// Signed firmware with the maker's key given: a local file with FILE.minisig beside it, or a
// download with the URL + ".minisig" from the same server.
struct SignedCase {
    enum Fault { kNone, kNoSignature, kFileChanged, kOtherKey, kSignatureServerError };
    const char* name;
    bool download;
    Fault fault;
    const char* errPart;    // the reason on standard error ("" when it completes)
    const char* causePart;  // the signature check's words on standard error
};

void PrintTo(const SignedCase& c, std::ostream* os) {
    *os << c.name;
}

class FlashToolSigned : public FlashTool, public testing::WithParamInterface<SignedCase> {};

TEST_P(FlashToolSigned, UsesOnlyAFileWhoseSignatureVerifies) {
    const SignedCase& c = GetParam();
    const testsupport::MinisignKey maker(dir_, "maker");
    const testsupport::MinisignKey stranger(dir_, "stranger");
    const std::string pex = WritePex("signed.pex", SampleRecords(), kPassphrase);
    if (c.fault != SignedCase::kNoSignature)
        (c.fault == SignedCase::kOtherKey ? stranger : maker).Sign(pex, "version 2.4.1");
    if (c.fault == SignedCase::kFileChanged) {
        // Changed after it was signed.
        std::ofstream(pex, std::ios::app) << ReadWholeFile(pex).substr(0, 16);
    }
    std::unique_ptr<FirmwareServer> server;
    std::vector<std::string> args{"--passphrase", kPassphrase, "--public-key", maker.publicKey,
                                  "--verbose"};
    if (c.download) {
        const std::string sig = std::filesystem::exists(pex + ".minisig")
                                    ? ReadWholeFile(pex + ".minisig")
                                    : std::string();
        const int sigStatus = c.fault == SignedCase::kSignatureServerError ? 500
                              : sig.empty()                                ? 404
                                                                           : 200;
        server = std::make_unique<FirmwareServer>(ReadWholeFile(pex), 200, sig, sigStatus);
        args.insert(args.end(), {"--server", server->Host()});
    } else {
        args.insert(args.end(), {"--file", pex});
    }

    if (c.fault == SignedCase::kNone) {
        DeviceSim device({});
        const RunResult r = Run(args, device.Path());
        ExpectCompleted(r, device);
        EXPECT_TRUE(r.OutHas("Firmware ready: 6016 bytes (version 2.4.1)\n")) << r;
        EXPECT_TRUE(r.OutHas("> Signature verified (key id " + maker.keyId +
                             "), trusted comment: version 2.4.1\n"))
            << r;
        if (server) {
            EXPECT_EQ(server->SignatureRequests(), 1);
        }
        return;
    }
    // A port that the test holds: the refused file must not even start the search.
    Pty pty;
    pty.ReleaseSlave();
    const RunResult r = Run(args, pty.Path());
    EXPECT_TRUE(r.Exited(1)) << r;
    EXPECT_TRUE(r.ErrHas(std::string("quenmar-flash: ") + c.errPart)) << r;
    EXPECT_TRUE(r.ErrHas(c.causePart)) << r;
    EXPECT_FALSE(r.OutHas("[3/4]")) << r;
    EXPECT_FALSE(r.OutHas("Firmware ready")) << r;
    EXPECT_FALSE(r.OutHas("> Loading file")) << "the loader never saw the bytes" << r;
    pty.Poll();
    EXPECT_EQ(pty.Received(), "") << "something reached the serial line";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlashToolSigned,
    testing::Values(
        SignedCase{"local_signed", false, SignedCase::kNone, "", ""},
        SignedCase{"download_signed", true, SignedCase::kNone, "", ""},
        SignedCase{"local_without_signature", false, SignedCase::kNoSignature,
                   "Error detect in update file.",
                   "Signature check: the firmware file is not signed ("},
        SignedCase{"local_changed_after_signing", false, SignedCase::kFileChanged,
                   "Error detect in update file.",
                   "Signature check: the signature does not match the file"},
        SignedCase{"local_signed_by_another_key", false, SignedCase::kOtherKey,
                   "Error detect in update file.",
                   "Signature check: signed by another key (key id "},
        SignedCase{"download_signature_not_found", true, SignedCase::kNoSignature,
                   "Error detected in the update downloaded file.",
                   "Signature check: the firmware file is not signed ("},
        SignedCase{"download_changed_after_signing", true, SignedCase::kFileChanged,
                   "Error detected in the update downloaded file.",
                   "Signature check: the signature does not match the file"},
        SignedCase{"download_signature_server_error", true, SignedCase::kSignatureServerError,
                   "Problem with internet download firmware file.",
                   "the signature file could not be read"}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a key the file's origin is not checked, and the log says so.
TEST_F(FlashTool, WithoutAKeyTheOriginIsNotChecked) {
    DeviceSim device({});
    const std::string pex = WritePex("sample.pex", SampleRecords(), kPassphrase);
    const RunResult r =
        Run({"--file", pex, "--passphrase", kPassphrase, "--verbose"}, device.Path());
    ExpectCompleted(r, device);
    EXPECT_TRUE(r.OutHas("> The firmware file's origin was not checked (no public_key set)\n"))
        << r;
    EXPECT_TRUE(r.OutHas("Firmware ready: 6016 bytes\n")) << r;
}

// A download that gives no usable firmware: no file came, so the run fails as a download (not
// as a bad file), names the cause, and leaves no working folder of its own behind.
struct DownloadCase {
    const char* name;
    int status;             // 0: no server at all
    const char* causeName;  // the JSON outcome's "cause"
    const char* causePart;  // the cause, on the line after the headline
};

void PrintTo(const DownloadCase& c, std::ostream* os) {
    *os << c.name;
}

class FlashToolDownload : public FlashTool, public testing::WithParamInterface<DownloadCase> {};

TEST_P(FlashToolDownload, FailsAsADownloadNamingTheCauseAndCleansUp) {
    const DownloadCase& c = GetParam();
    std::unique_ptr<FirmwareServer> server;
    std::string host = "127.0.0.1:" + std::to_string(ClosedPort());
    if (c.status != 0) {
        server = std::make_unique<FirmwareServer>("<html>Not Found</html>", c.status);
        host = server->Host();
    }
    const std::string url = "http://" + host + kFirmwarePath;
    const std::string headline =
        "quenmar-flash: Problem with internet download firmware file. Try to use local firmware "
        "file.\n";
    // The HTTP client's own words end with the cause: "...: Connection refused (URL)".
    const std::string causeEnd = std::string(c.causePart) + " (" + url + ")";

    // The text run, on a first run for this user: the folders it made are gone again.
    const RunResult r = Run({"--server", host, "--passphrase", kPassphrase}, "");
    EXPECT_TRUE(r.Exited(1)) << r;
    EXPECT_TRUE(r.ErrHas(headline + "quenmar-flash: Download error: ")) << r;
    EXPECT_TRUE(r.ErrHas(causeEnd + "\n")) << r;
    EXPECT_FALSE(r.ErrHas("downloaded file")) << "a file is blamed, though none came" << r;
    EXPECT_FALSE(r.OutHas("[3/4]")) << r;
    EXPECT_FALSE(std::filesystem::exists(home_ + "/QuenmarData")) << "working folders left";

    // The JSON run, where the data folder was there before: it stays, its working folder goes.
    std::filesystem::create_directories(home_ + "/QuenmarData");
    const RunResult j = Run({"--json", "--server", host, "--passphrase", kPassphrase}, "");
    EXPECT_TRUE(j.Exited(1)) << j;
    const std::vector<nlohmann::json> lines = testsupport::JsonLines(j.out);
    ASSERT_FALSE(lines.empty()) << j;
    const nlohmann::json& outcome = lines.back();
    ASSERT_TRUE(outcome.is_object()) << j;
    EXPECT_EQ(outcome.value("event", ""), "outcome") << j;
    EXPECT_EQ(outcome.value("status", ""), "failed") << j;
    EXPECT_EQ(outcome.value("stage", ""), "download") << j;
    EXPECT_EQ(outcome.value("cause", ""), c.causeName) << j;
    EXPECT_EQ(outcome.value("reason", ""),
              "Problem with internet download firmware file. Try to use local firmware file.")
        << j;
    const std::string detail = outcome.value("detail", "");
    EXPECT_EQ(detail.rfind("Download error: ", 0), 0u) << j;
    EXPECT_TRUE(detail.size() >= causeEnd.size() &&
                detail.compare(detail.size() - causeEnd.size(), causeEnd.size(), causeEnd) == 0)
        << j;
    EXPECT_EQ(outcome.value("http_status", 0), c.status) << j;
    EXPECT_EQ(outcome.value("exit", -1), 1) << j;
    EXPECT_TRUE(std::filesystem::is_directory(home_ + "/QuenmarData")) << "not this run's";
    EXPECT_FALSE(std::filesystem::exists(WorkFolder())) << "working folder left";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlashToolDownload,
    testing::Values(
        DownloadCase{"server_unreachable", 0, "server_unreachable", "Connection refused"},
        DownloadCase{"not_found_page", 404, "http_status", "HTTP 404 Not Found"},
        DownloadCase{"server_error_page", 500, "http_status", "HTTP 500 Internal Server Error"}),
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
    DeviceSim device(GetParam().simArgs);
    const std::string pex = WritePex("sample.pex", SampleRecords(), kPassphrase);
    const RunResult r = Run({"--file", pex, "--passphrase", kPassphrase}, device.Path());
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

// The last block (47 of the sample firmware) lost or damaged while an answer nobody owed arrives:
// an ACK carries no block number, so the tool must not take that answer for the last block's and
// end with EOT while the device holds 46 blocks. Every case ends with the exact image on the
// device and exit 0 (the last block goes again and the device takes it then), never with exit 0
// and a short image. Over a plain pseudo-terminal (the bytes arrive as soon as written) and with
// the simulator taking them at 115200 baud.
struct LastBlockCase {
    std::string name;
    std::vector<std::string> simArgs;
};

void PrintTo(const LastBlockCase& c, std::ostream* os) {
    *os << c.name;
}

class FlashToolLastBlock : public FlashTool, public testing::WithParamInterface<LastBlockCase> {};

TEST_P(FlashToolLastBlock, NeverCompletesWithAShortImage) {
    DeviceSim device(GetParam().simArgs);
    const std::string pex = WritePex("sample.pex", SampleRecords(), kPassphrase);
    const RunResult r =
        Run({"--port", device.Path(), "--file", pex, "--passphrase", kPassphrase}, "");
    const int deviceExit = device.Wait(30s);
    const std::vector<std::uint8_t> received = device.ReceivedImage();
    const bool exact = received == ExpectedImage(SampleRecords());
    // The fault this guards against: success told while the device holds another image.
    EXPECT_FALSE(r.Exited(0) && !exact)
        << "success claimed with " << received.size() << " bytes on the device" << r
        << device.Log();
    EXPECT_TRUE(r.Exited(0)) << r << device.Log();
    EXPECT_TRUE(r.OutHas("\nUpdate completed !\n")) << r;
    EXPECT_EQ(deviceExit, DeviceSim::kOk) << device.Log();
    EXPECT_TRUE(exact) << received.size() << " bytes\n" << device.Log();
}

std::vector<LastBlockCase> LastBlockCases() {
    std::vector<LastBlockCase> cases;
    for (const bool lineRate : {false, true}) {
        const std::string rate = lineRate ? "LineRate" : "Instant";
        auto add = [&](const std::string& name, std::vector<std::string> args) {
            if (lineRate) args.insert(args.begin(), "--line-rate");
            cases.push_back({rate + name, std::move(args)});
        };
        // One stray ACK, from 3 ms to 400 ms after block 46's, while block 47's first copy is lost.
        for (const char* ms : {"3", "12", "40", "150", "400"}) {
            add(std::string("StrayAck") + ms + "msThenLastBlockLost",
                {"--extra-ack-after", "46", "--extra-ack-delay", ms, "--ignore-first-copy", "47"});
        }
        // Every ACK sent twice, the second 3 ms or 300 ms later.
        for (const char* ms : {"3", "300"}) {
            add(std::string("EveryAckTwice") + ms + "msThenLastBlockLost",
                {"--double-ack", ms, "--ignore-first-copy", "47"});
        }
        // One byte of block 47 lost on the line, and line noise that reads as ACK 200 ms later.
        add("ByteOfLastBlockLostThenNoiseAck", {"--lose-byte", "47", "--noise-ack", "200"});
        // A noise byte after every ACK, and the last block's first copy lost.
        add("NoiseAfterEveryAckThenLastBlockLost",
            {"--noise-byte", "85", "--ignore-first-copy", "47"});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, FlashToolLastBlock, testing::ValuesIn(LastBlockCases()),
                         [](const auto& info) { return info.param.name; });

// A USB adapter whose latency timer holds the device's answers: the simulator takes the bytes at
// the line's speed (so a block takes its real 11.5 ms, which the tool does not count as delay)
// and holds each answer 16 ms. The tool names the timer once on standard error; a device that
// answers at once gets no hint.
TEST_F(FlashTool, AdapterLatencyHintOnlyWhenAnswersAreHeld) {
    const std::string pex = WritePex("sample.pex", SampleRecords(), kPassphrase);
    const struct {
        const char* name;
        std::vector<std::string> simArgs;
        std::vector<std::string> toolArgs;
        bool hint;
    } cases[] = {
        {"answers held 16 ms", {"--line-rate", "--answer-latency", "16"}, {}, true},
        {"answers at once", {}, {}, false},
        {"answers held 16 ms, --quiet", {"--line-rate", "--answer-latency", "16"}, {"-q"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceSim device(c.simArgs);
        std::vector<std::string> args{"-p", device.Path(), "-f", pex, "--passphrase", kPassphrase};
        args.insert(args.end(), c.toolArgs.begin(), c.toolArgs.end());
        const RunResult r = Run(args, "");
        EXPECT_TRUE(r.Exited(0)) << r;
        EXPECT_EQ(device.Wait(10s), DeviceSim::kOk) << device.Log();
        EXPECT_TRUE(device.ReceivedImage() == ExpectedImage(SampleRecords())) << device.Log();
        if (!c.hint) {
            EXPECT_EQ(r.err, "") << r;
            continue;
        }
        const std::string start =
            "quenmar-flash: hint: the device's answers on " + device.Path() + " come ";
        ASSERT_EQ(r.err.rfind(start, 0), 0u) << r;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one hint" << r;
        // The figure is the mean delay beyond the line time; the hint comes only above 8 ms.
        const double figure = std::stod(r.err.substr(start.size()));
        EXPECT_GT(figure, 8.0) << r;
        EXPECT_TRUE(r.ErrHas(" ms late on average: a USB serial adapter's latency timer")) << r;
        // A pseudo-terminal has no adapter behind it: the hint says how to find one.
        EXPECT_TRUE(r.ErrHas("readlink -f " + device.Path() + " names its ttyUSB device")) << r;
        EXPECT_FALSE(r.ErrHas("ttyUSB0")) << r;
        EXPECT_TRUE(r.OutHas("\nUpdate completed !\n")) << r;
    }
}

// The short options, and how much the tool says: --verbose adds the log page's lines and the
// serial line's events, --quiet leaves nothing but errors.
TEST_F(FlashTool, VerboseAddsLogAndLineEventsQuietSaysNothing) {
    const std::string pex = WritePex("sample.pex", SampleRecords(), kPassphrase);
    {
        DeviceSim device({});
        const RunResult r = Run({"-f", pex, "--passphrase", kPassphrase, "-v"}, device.Path());
        ExpectCompleted(r, device);
        EXPECT_TRUE(r.OutHas("    > Loading file :  " + pex + "\n")) << r;
        EXPECT_TRUE(r.OutHas("    > BufferSize :  6016\n")) << r;
        EXPECT_TRUE(r.OutHas("      " + device.Path() + " (pass 1): probe sent\n")) << r;
        EXPECT_TRUE(r.OutHas("      Bootloader poll 1 of ")) << r;
    }
    {
        DeviceSim device({});
        const RunResult r =
            Run({"-q", "-p" + device.Path(), "-f", pex, "--passphrase", kPassphrase}, "");
        EXPECT_TRUE(r.Exited(0)) << r;
        EXPECT_EQ(r.out, "") << r;
        EXPECT_EQ(r.err, "") << r;
        EXPECT_EQ(device.Wait(10s), DeviceSim::kOk) << device.Log();
        EXPECT_TRUE(device.ReceivedImage() == ExpectedImage(SampleRecords())) << device.Log();
    }
    {
        // Errors still reach standard error when quiet.
        const RunResult r =
            Run({"--quiet", "--file", dir_.File("absent.pex"), "--passphrase", kPassphrase}, "");
        EXPECT_TRUE(r.Exited(1)) << r;
        EXPECT_EQ(r.out, "") << r;
        EXPECT_TRUE(r.ErrHas("quenmar-flash: Cannot open file \"")) << r;
    }
}

// The device answers late, never, or out of turn: the exit status says what the device confirmed.
TEST_F(FlashTool, SlowAnswersAndARefusedBlockStillGiveTheExactImage) {
    // Every ACK 3.5 s late and block 3 refused once; a short firmware keeps the run near 20 s.
    std::vector<std::string> records = SampleRecords();
    records.erase(records.begin() + 25, records.end() - 1);  // 24 data records: 3 blocks
    DeviceSim device({"--ack-delay", "3500", "--nak-block", "3"});
    const std::string pex = WritePex("short.pex", records, kPassphrase);
    const RunResult r = Run({"--file", pex, "--passphrase", kPassphrase}, device.Path(), 90s);
    EXPECT_TRUE(r.Exited(0)) << r;
    EXPECT_TRUE(r.OutHas("\nUpdate completed !\n")) << r;
    EXPECT_EQ(device.Wait(10s), DeviceSim::kOk) << device.Log();
    EXPECT_NE(device.Log().find("1 refusal(s)"), std::string::npos) << device.Log();
    EXPECT_TRUE(device.ReceivedImage() == ExpectedImage(records)) << device.Log();
}

// The device answers the last block twice, then, once it comes again, late ACKs keep trickling
// in every 4 s. The tool waits for a quiet line before EOT, but the device waits only its reply
// time-out (10 s) for that EOT: a wait restarted by every late answer outlasted it, the device
// refused, and a sound transfer ended out of step. It must end with the EOT in time, the device
// holding the image and confirming it.
TEST_F(FlashTool, LateAnswersTricklingInBeforeTheEotStillComplete) {
    DeviceSim device({"--late-acks", "47"});
    const std::string pex = WritePex("sample.pex", SampleRecords(), kPassphrase);
    const RunResult r = Run({"--file", pex, "--passphrase", kPassphrase, "--port", device.Path()},
                            "", 60s);
    EXPECT_FALSE(r.ErrHas("out of step")) << r << device.Log();
    ExpectCompleted(r, device);
    // The late answers did come while the tool waited for the line to go quiet.
    const std::string log = device.Log();
    const std::size_t at = log.find(" late ACK(s) sent");
    ASSERT_NE(at, std::string::npos) << log;
    const std::size_t from = log.rfind(' ', at - 1) + 1;
    EXPECT_GE(std::stoi(log.substr(from, at - from)), 1) << log;
}

TEST_F(FlashTool, SilentDeviceGetsTheImageButExit3) {
    DeviceSim device({"--silent"});
    const std::string pex = WritePex("sample.pex", SampleRecords(), kPassphrase);
    const RunResult r = Run({"--file", pex, "--passphrase", kPassphrase}, device.Path());
    EXPECT_TRUE(r.Exited(3)) << r;
    EXPECT_TRUE(r.OutHas("Firmware sent, but the device did not confirm it. Check that the "
                         "device restarted.\n"))
        << r;
    for (const char* claim : {"Update completed !", "Success"}) {
        EXPECT_FALSE(r.OutHas(claim) || r.ErrHas(claim)) << claim << r;
    }
    EXPECT_EQ(device.Wait(30s), DeviceSim::kOk) << device.Log();
}

TEST_F(FlashTool, CrcRequestDuringTheSearchStartsNothing) {
    // The reply frames as the packet "C": no bootloader was asked for, so no transfer starts.
    DeviceSim device({"--probe-reply", "#C%"});
    const std::string pex = WritePex("sample.pex", SampleRecords(), kPassphrase);
    const RunResult r = Run({"--file", pex, "--passphrase", kPassphrase, "-v"}, device.Path());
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
    enum Phase { kDownload, kSearch, kBootloader, kTransfer } phase;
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
            c.phase == StopCase::kSearch       ? std::vector<std::string>{"--no-probe-answer"}
            : c.phase == StopCase::kBootloader ? std::vector<std::string>{"--never-c"}
                                               : std::vector<std::string>{"--ack-delay", "300"});
        args.insert(args.end(), {"--file", pex});
        ports = device->Path();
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
        EXPECT_EQ(device->Wait(10s), DeviceSim::kCancelled) << device->Log();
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
                             "stopped by SIGINT during the transfer, before block "},
                    // A closed terminal or an ended ssh session stops like SIGTERM.
                    StopCase{"transfer_sighup", StopCase::kTransfer, SIGHUP, "5/47 blocks",
                             "stopped by SIGHUP during the transfer, before block "},
                    StopCase{"bootloader_sigterm", StopCase::kBootloader, SIGTERM,
                             "[4/4] Starting the bootloader",
                             "stopped by SIGTERM while waiting for the bootloader; the device "
                             "stays in its bootloader\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A reader of the JSON lines that goes away early (`| head -c 300`) ends the lines, not the
// update: the device gets the whole image and the tool's status is the update's.
TEST_F(FlashTool, ClosedOutputPipeDoesNotKillTheUpdate) {
    DeviceSim device({});
    const std::string pex = WritePex("sample.pex", SampleRecords(), kPassphrase);
    std::map<std::string, std::string> env{{"HOME", home_},
                                           {"XDG_CONFIG_HOME", ConfigHome()},
                                           {"XDG_RUNTIME_DIR", runtime_}};
    const std::string stem = dir_.File("pipe");
    ChildProcess shell("/bin/bash",
                       {"-c", "\"$0\" \"$@\" | head -c 300 >/dev/null; exit ${PIPESTATUS[0]}",
                        kBinDir + "/quenmar-flash", "--json", "--port", device.Path(), "--file", pex,
                        "--passphrase", kPassphrase},
                       testsupport::EnvironmentWith(env, {"DISPLAY", "WAYLAND_DISPLAY"}),
                       stem + ".out", stem + ".err");
    const auto exit = shell.Wait(60s);
    EXPECT_FALSE(exit.timedOut);
    EXPECT_TRUE(exit.exited && exit.exitCode == 0) << "signal " << exit.signal << ReadWholeFile(stem + ".err");
    EXPECT_EQ(device.Wait(10s), DeviceSim::kOk) << device.Log();
    EXPECT_TRUE(device.ReceivedImage() == ExpectedImage(SampleRecords())) << device.Log();
}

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
    // One line naming the problem, not the whole usage text.
    EXPECT_EQ(r.err, std::string("quenmar-flash: ") + GetParam().errPart + "; try --help\n") << r;
    EXPECT_EQ(r.out, "") << r;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlashToolUsage,
    testing::Values(
        UsageCase{"unknown_option", {"--loud"}, "unknown option --loud"},
        UsageCase{"unknown_short_option", {"-x"}, "unknown option -x"},
        UsageCase{"unknown_short_option_rest_not_echoed",
                  {"-P" + std::string(kPassphrase)},
                  "unknown option -P"},
        UsageCase{
            "quiet_and_verbose", {"-q", "--verbose"}, "--quiet and --verbose exclude each other"},
        UsageCase{"flag_with_a_value", {"--quiet=yes"}, "unknown option --quiet"},
        UsageCase{"unknown_option_value_not_echoed",
                  {"--pasphrase=" + std::string(kPassphrase)},
                  "unknown option --pasphrase"},
        UsageCase{"stray_word_not_echoed",
                  {"--file", "a.pex", kPassphrase},
                  "unexpected argument (number 3), not shown (it may be a passphrase); options "
                  "begin with -"},
        UsageCase{"stray_path_named",
                  {"/dev/null"},
                  "unexpected argument \"/dev/null\" (number 1); a firmware file is given with "
                  "--file, a port with --port"},
        UsageCase{"passphrase_fd_not_a_number",
                  {"--passphrase-fd", "abc"},
                  "option --passphrase-fd needs a descriptor number"},
        UsageCase{"file_without_value", {"--file"}, "option --file needs a value"},
        UsageCase{"short_port_without_value", {"-f", "a.pex", "-p"}, "option -p needs a value"},
        UsageCase{
            "port_without_value", {"--file", "a.pex", "--port"}, "option --port needs a value"},
        UsageCase{
            "passphrase_without_value", {"--passphrase"}, "option --passphrase needs a value"},
        UsageCase{"empty_server", {"--server="}, "option --server needs a non-empty value"},
        UsageCase{"server_with_other_scheme",
                  {"--server", "ftp://firmware.example"},
                  "option --server: unsupported scheme \"ftp\" (only http:// and https://)"},
        UsageCase{"public_key_without_value", {"--public-key"},
                  "option --public-key needs a value"},
        // A key that cannot check any file is refused before anything runs (no download, no
        // file read: the file named does not exist).
        UsageCase{"public_key_garbage",
                  {"--public-key", "garbage", "--file", "/nonexistent/a.pex"},
                  "option --public-key: the public key is not a minisign public key (bad Base64)"},
        UsageCase{"public_key_a_path",
                  {"--public-key", "/home/maker/quenmar.pub", "--server", "127.0.0.1:1"},
                  "option --public-key: the public key is not a minisign public key (bad Base64)"},
        UsageCase{"ca_file_without_value", {"--ca-file="}, "option --ca-file needs a non-empty value"}),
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

// A signature that never ends is cut at its size limit, and the run ends with the cause.
TEST_F(FlashTool, EndlessSignatureIsCutAtItsSizeLimit) {
    const testsupport::MinisignKey maker(dir_, "maker");
    const std::string pex = WritePex("signed.pex", SampleRecords(), kPassphrase);
    FirmwareServer server(ReadWholeFile(pex), 200, "", 200);
    server.MakeSignatureEndless();
    Pty pty;
    pty.ReleaseSlave();
    const RunResult r = Run({"--server", server.Host(), "--passphrase", kPassphrase,
                             "--public-key", maker.publicKey, "--json"},
                            pty.Path());
    EXPECT_TRUE(r.Exited(1)) << r;
    EXPECT_TRUE(r.ErrHas("Signature check: the signature file is too large (over 8192 bytes)"))
        << r;
    EXPECT_LT(server.SignatureBytesSent(), 8192u + 4096u) << "read on past the limit";
    EXPECT_TRUE(r.OutHas("\"event\":\"outcome\"")) << r;
    pty.Poll();
    EXPECT_EQ(pty.Received(), "") << "something reached the serial line";
}

// A trusted comment is printed with every control and bidirectional formatting character
// neutralised, on the terminal and in the JSON alike.
TEST_F(FlashTool, NastyTrustedCommentIsShownNeutralised) {
    const testsupport::MinisignKey maker(dir_, "maker");
    const std::string pex = WritePex("signed.pex", SampleRecords(), kPassphrase);
    testsupport::RunMinisign("-S -s " + testsupport::ShellQuoted(maker.secretFile) + " -m " +
                             testsupport::ShellQuoted(pex) + " -t \"$(printf '" +
                             "v2\\033[2J\\302\\233" "31m\\342\\200\\256exe.fdp\\177\\377end')\"");
    const std::string shown = "v2?[2J?31m?exe.fdp??end";
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "terminal");
        DeviceSim device({});
        std::vector<std::string> args{"--file", pex, "--passphrase", kPassphrase, "--public-key",
                                      maker.publicKey, "--verbose"};
        if (json) args.push_back("--json");
        const RunResult r = Run(args, device.Path());
        EXPECT_TRUE(r.Exited(0)) << r;
        EXPECT_EQ(device.Wait(10s), DeviceSim::kOk) << device.Log();
        if (json) {
            EXPECT_TRUE(r.OutHas("\"trusted_comment\":\"" + shown + "\"")) << r;
        } else {
            EXPECT_TRUE(r.OutHas("Firmware ready: 6016 bytes (" + shown + ")\n")) << r;
        }
        for (const char* bad : {"\x1b", "\x7f", "\xc2\x9b", "\xe2\x80\xae", "\xff", "\\u001b"}) {
            EXPECT_FALSE(r.OutHas(bad)) << r;
            EXPECT_FALSE(r.ErrHas(bad)) << r;
        }
    }
}

// The settings file guards the device: one that names a public key, a ca_file or an https://
// server and cannot be used as a whole stops the run (exit 2, nothing downloaded, nothing sent)
// instead of giving way to the defaults, which would take an unsigned file over plain HTTP.
// A byte-order mark and the case of names are no fault: such a file is used, key and all.
struct SettingsGuardCase {
    const char* name;
    // The file; KEY stands for the maker's public key, HTTPS for an https:// server on a closed
    // loopback port.
    std::string ini;
    bool serverOption;  // --server names a plain-HTTP loopback server with an unsigned file
    int exit;
    std::string errPart;
};

void PrintTo(const SettingsGuardCase& c, std::ostream* os) {
    *os << c.name;
}

class FlashToolSettingsGuard : public FlashTool,
                               public testing::WithParamInterface<SettingsGuardCase> {};

TEST_P(FlashToolSettingsGuard, NeverFallsBackToTheUnprotectedDefaults) {
    const SettingsGuardCase& c = GetParam();
    const testsupport::MinisignKey maker(dir_, "maker");
    const std::string pex = WritePex("unsigned.pex", SampleRecords(), kPassphrase);
    FirmwareServer server(ReadWholeFile(pex), 200);  // no signature: 404
    const std::string https = "https://127.0.0.1:" + std::to_string(ClosedPort());
    std::string ini = c.ini;
    for (std::size_t at; (at = ini.find("KEY")) != std::string::npos;)
        ini.replace(at, 3, maker.publicKey);
    for (std::size_t at; (at = ini.find("HTTPS")) != std::string::npos;) ini.replace(at, 5, https);
    dir_.Write("home/.config/Quenmar/updater.ini", ini);
    std::vector<std::string> args{"--passphrase", kPassphrase, "--json"};
    if (c.serverOption) args.insert(args.end(), {"--server", server.Host()});
    Pty pty;
    pty.ReleaseSlave();
    const RunResult r = Run(args, pty.Path());
    EXPECT_TRUE(r.Exited(c.exit)) << r;
    EXPECT_TRUE(r.ErrHas(c.errPart)) << r;
    EXPECT_FALSE(r.ErrHas(maker.publicKey)) << "a value from the file was shown" << r;
    EXPECT_FALSE(r.ErrHas("firmware.quenmar.example")) << "the default server was used" << r;
    EXPECT_TRUE(r.OutHas("\"event\":\"outcome\"")) << "one JSON outcome" << r;
    if (c.exit == 2) {
        EXPECT_EQ(server.Requests(), 0) << "downloaded all the same";
    }
    EXPECT_FALSE(r.OutHas("\"event\":\"firmware\"")) << r;
    pty.Poll();
    EXPECT_EQ(pty.Received(), "") << "something reached the serial line";
}

const std::string kStops = "; it names what protects the device (public_key, ca_file or an "
                           "https:// server_host), so nothing runs until the file is corrected";

INSTANTIATE_TEST_SUITE_P(
    Cases, FlashToolSettingsGuard,
    testing::Values(
        SettingsGuardCase{"line_without_equals", "[firmware]\npublic_key=KEY\nno equals here\n",
                          true, 2, "line 3 is no setting, section or comment)" + kStops},
        SettingsGuardCase{"open_quote", "[firmware]\npublic_key=\"KEY\n", true, 2,
                          "line 2 is no setting, section or comment)" + kStops},
        SettingsGuardCase{"over_64_KiB",
                          "[firmware]\npublic_key=KEY\n;" + std::string(70000, '-') + "\n", true,
                          2, "holds more than 65536 bytes); what it sets cannot be known"},
        SettingsGuardCase{"key_with_dash", "[firmware]\npublic-key=KEY\n", true, 2,
                          "unknown key \"public-key\" in [firmware] (did you mean public_key?))"},
        SettingsGuardCase{"key_run_together", "[firmware]\npublickey=KEY\n", true, 2,
                          "unknown key \"publickey\" in [firmware] (did you mean public_key?))"},
        SettingsGuardCase{"byte_order_mark_is_read_as_nothing",
                          "\xEF\xBB\xBF[firmware]\r\npublic_key=KEY\r\n", true, 1,
                          "Signature check: the firmware file is not signed"},
        SettingsGuardCase{"section_in_capitals", "[Firmware]\nPublic_Key=KEY\n", true, 1,
                          "Signature check: the firmware file is not signed"},
        SettingsGuardCase{"https_key_ca_file_and_byte_order_mark",
                          "\xEF\xBB\xBF[firmware]\r\nserver_host=HTTPS\r\npublic_key=KEY\r\n"
                          "ca_file=/nonexistent/ca.pem\r\n",
                          false, 1, "https://127.0.0.1:"},
        SettingsGuardCase{"https_key_ca_file_byte_order_mark_and_a_bad_line",
                          "\xEF\xBB\xBF[firmware]\r\nserver_host=HTTPS\r\npublic_key=KEY\r\n"
                          "ca_file=/nonexistent/ca.pem\r\n[history\r\n",
                          false, 2, "line 5 is no setting, section or comment)" + kStops},
        // Lines longer than 4 KiB are read whole: what they name past that counts.
        SettingsGuardCase{"bad_line_naming_https_past_4_KiB",
                          "[firmware]\nserver_host" + std::string(5000, ' ') + "HTTPS\n", true, 2,
                          "line 2 is no setting, section or comment)" + kStops},
        SettingsGuardCase{"public_key_aligned_past_4_KiB",
                          "[firmware]\npublic_key" + std::string(5000, ' ') + "= KEY\n", true, 1,
                          "Signature check: the firmware file is not signed"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
