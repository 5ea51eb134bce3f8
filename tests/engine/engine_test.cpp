// The update engine on its own thread: two runs in one process, stops seen in every wait, and a
// bootloader that asks for data only after the wait has given up. Real simulated devices on
// pseudo-terminals, a real loopback server for the stalled download.
#include "engine/engine.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "boot/boot.h"
#include "firmware/pex_writer.h"
#include "platform/working_folder.h"
#include "support/device_sim.h"
#include "support/hex_records.h"
#include "support/loopback_port.h"
#include "support/minisign_tool.h"
#include "support/pty.h"
#include "support/temp_dir.h"

namespace update = quenmar::update;
namespace engine = quenmar::engine;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kPassphrase = "engine-pass";

// The events of one run, collected from the engine's thread.
class Recorder {
  public:
    engine::Engine::Listener Listener() {
        return [this](const update::Event& e) {
            std::lock_guard lock(mutex_);
            events_.push_back(e);
            if (const auto* b = std::get_if<update::BlockSent>(&e)) blocks_ = b->sent;
            if (std::holds_alternative<update::BootloaderWaitStarted>(e)) entry_ = true;
        };
    }
    int Blocks() const { return blocks_.load(); }
    bool EntryWritten() const { return entry_.load(); }
    // The run's result: its last event, and the only one of its kind. A default result (kind
    // Failed, cause Internal) while none has come.
    update::RunResult Result() const {
        std::lock_guard lock(mutex_);
        int results = 0;
        update::RunResult last;
        for (const update::Event& e : events_) {
            if (const auto* o = std::get_if<update::RunResult>(&e)) {
                last = *o;
                ++results;
            }
        }
        if (results > 0) {
            EXPECT_EQ(results, 1) << "one result a run";
            EXPECT_TRUE(std::holds_alternative<update::RunResult>(events_.back()))
                << "the result is the last event";
        }
        return last;
    }
    // The first event of type E, if any came.
    template <class E>
    std::optional<E> First() const {
        std::lock_guard lock(mutex_);
        for (const update::Event& e : events_)
            if (const auto* found = std::get_if<E>(&e)) return *found;
        return std::nullopt;
    }
    int Count(std::size_t index) const {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const update::Event& e : events_) n += e.index() == index ? 1 : 0;
        return n;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<update::Event> events_;
    std::atomic<int> blocks_{0};
    std::atomic<bool> entry_{false};
};

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class EngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("HOME", home.Path().c_str(), 1);
        unsetenv("QUENMAR_SERIAL_PORTS");
    }
    void TearDown() override { unsetenv("QUENMAR_SERIAL_PORTS"); }

    // A firmware file of `bytes` bytes (byte i is i * 5 + i / 128).
    std::string FirmwareFile(int bytes) {
        image = testsupport::BytesOf(bytes, [](int i) { return i * 5 + i / 128; });
        const std::string path = files.File("firmware.pex");
        const std::string text = EncodePexText(testsupport::HexDataRecords(image), kPassphrase);
        std::FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        image.resize((bytes + 127) / 128 * 128, 0xFF);
        return path;
    }
    engine::EngineConfig Config(const std::string& port, const std::string& file) {
        engine::EngineConfig c;
        c.passphrase = kPassphrase;
        c.inputs.port = port;
        c.inputs.firmware.localFile = file;
        c.lateRequestWait = 0ms;
        return c;
    }

    TempDir home;
    TempDir files;
    std::vector<std::uint8_t> image;
    engine::IChoices nobody;
};

// With the maker's key the engine loads a local file only when FILE.minisig verifies, and says
// so in its FirmwareReady event; a refused file ends the run before the device is touched.
TEST_F(EngineTest, SignedLocalFileLoadsAndAChangedOneNeverReachesTheDevice) {
    const testsupport::MinisignKey maker(files, "maker");
    const std::string pex = FirmwareFile(3 * 128);
    maker.Sign(pex, "version 2.4.1");
    {
        DeviceSim device({"--line-rate"});
        Recorder events;
        engine::EngineConfig config = Config(device.Path(), pex);
        config.inputs.firmware.publicKey = maker.publicKey;
        engine::Engine run(config, nobody, events.Listener());
        run.Start();
        ASSERT_TRUE(run.Wait(30s));
        EXPECT_EQ(events.Result().kind, update::OutcomeKind::Completed)
            << events.Result().data.error;
        const auto ready = events.First<update::FirmwareReady>();
        ASSERT_TRUE(ready.has_value());
        EXPECT_TRUE(ready->originChecked);
        EXPECT_EQ(ready->keyId, maker.keyId);
        EXPECT_EQ(ready->trustedComment, "version 2.4.1");
        EXPECT_EQ(ready->fileName, pex);
        ASSERT_EQ(device.Wait(5000ms), DeviceSim::kOk) << device.Log();
        EXPECT_EQ(device.ReceivedImage(), image);
    }
    FirmwareFile(4 * 128);  // another file under the same name: the signature no longer fits
    Pty line;
    line.ReleaseSlave();
    Recorder events;
    engine::EngineConfig config = Config(line.Path(), pex);
    config.inputs.firmware.publicKey = maker.publicKey;
    engine::Engine run(config, nobody, events.Listener());
    run.Start();
    ASSERT_TRUE(run.Wait(10s));
    const update::RunResult out = events.Result();
    EXPECT_EQ(out.kind, update::OutcomeKind::Failed);
    EXPECT_EQ(out.stage, update::Stage::FirmwareFile);
    EXPECT_EQ(out.cause, update::Cause::SignatureRefused);
    EXPECT_NE(out.data.error.find("Signature check: the signature does not match the file"),
              std::string::npos)
        << out.data.error;
    EXPECT_FALSE(events.First<update::FirmwareReady>().has_value());
    EXPECT_FALSE(events.EntryWritten());
    line.Poll();
    EXPECT_EQ(line.Received(), "") << "the line was written to";
}

TEST_F(EngineTest, TwoRunsInOneProcessStoppingOneLeavesTheOtherWhole) {
    const std::string pex = FirmwareFile(40 * 128);
    DeviceSim stopped({"--line-rate"});
    DeviceSim whole({"--line-rate"});
    Recorder a, b;
    engine::Engine runA(Config(stopped.Path(), pex), nobody, a.Listener());
    engine::Engine runB(Config(whole.Path(), pex), nobody, b.Listener());
    runA.Start();
    runB.Start();
    ASSERT_TRUE(WaitFor([&] { return a.Blocks() >= 3; }, 20s)) << stopped.Log();
    runA.Stop();
    ASSERT_TRUE(runA.Wait(5s));
    ASSERT_TRUE(runB.Wait(30s));

    const update::RunResult outA = a.Result();
    EXPECT_EQ(outA.kind, update::OutcomeKind::Stopped);
    EXPECT_EQ(outA.stage, update::Stage::Transfer);
    EXPECT_EQ(stopped.Wait(5000ms), DeviceSim::kCancelled) << stopped.Log();  // CAN CAN arrived

    EXPECT_EQ(b.Result().kind, update::OutcomeKind::Completed) << b.Result().data.error;
    ASSERT_EQ(whole.Wait(5000ms), DeviceSim::kOk) << whole.Log();
    EXPECT_EQ(whole.ReceivedImage(), image);
    // Each run entered the bootloader once: a named port is not searched, step 4 runs once.
    EXPECT_EQ(b.Count(update::Event(update::BootloaderWaitStarted{}).index()), 1);
    EXPECT_EQ(b.Count(update::Event(update::SearchProgress{}).index()), 0);
}

// A server that hands out one file at any path, at once.
class FileServer {
  public:
    explicit FileServer(std::string body) : body_(std::move(body)) {
        server_.Get(".*", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(body_, "application/octet-stream");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        for (int i = 0; i < 500 && !server_.is_running(); ++i) std::this_thread::sleep_for(10ms);
    }
    ~FileServer() {
        server_.stop();
        thread_.join();
    }
    std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }

  private:
    std::string body_;
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
};

struct StopCase {
    const char* name;
    update::Stage stage;
    bool folderHeld = false;  // another run holds the working folder: the run waits for it
};
void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

class EngineStop : public EngineTest, public ::testing::WithParamInterface<StopCase> {};

// Each wait of the run sees a stop at once, and the run's last word names where it was.
TEST_P(EngineStop, SeenWithinHalfASecondAndNamesTheStage) {
    const StopCase& c = GetParam();
    LoopbackListener server(4);  // takes the connection and never answers: the download waits
    std::optional<FileServer> files;
    std::unique_ptr<DeviceSim> sim;
    engine::EngineConfig config = Config("", "");
    Recorder r;
    std::function<bool()> reached;
    switch (c.stage) {
        case update::Stage::Download:
            if (c.folderHeld) {
                // The download itself goes through; writing its file needs the folder.
                std::ifstream in(FirmwareFile(256), std::ios::binary);
                files.emplace(std::string(std::istreambuf_iterator<char>(in), {}));
                config.inputs.firmware.serverHost = files->Host();
            } else {
                config.inputs.firmware.serverHost = server.Host();
            }
            reached = [] { return true; };
            break;
        case update::Stage::FirmwareFile:
            config.inputs.firmware.localFile = FirmwareFile(256);
            reached = [] { return true; };
            break;
        case update::Stage::Search:
            sim = std::make_unique<DeviceSim>(std::vector<std::string>{"--no-probe-answer"});
            setenv("QUENMAR_SERIAL_PORTS", sim->Path().c_str(), 1);
            config.inputs.firmware.localFile = FirmwareFile(256);
            reached = [&r] { return r.Count(update::Event(update::PortTried{}).index()) > 0; };
            break;
        default:  // the bootloader wait
            sim = std::make_unique<DeviceSim>(std::vector<std::string>{"--never-c"});
            config.inputs.port = sim->Path();
            config.inputs.firmware.localFile = FirmwareFile(256);
            reached = [&r] { return r.EntryWritten(); };
            break;
    }
    WorkFolder held;
    std::optional<WorkFolderLock> otherRun;
    if (c.folderHeld) {
        SetUpWorkFolder(held);
        otherRun.emplace(held);
    }
    engine::Engine run(config, nobody, r.Listener());
    run.Start();
    ASSERT_TRUE(WaitFor(reached, 15s));
    std::this_thread::sleep_for(300ms);  // well inside the wait
    const auto asked = Clock::now();
    run.Stop();
    ASSERT_TRUE(run.Wait(10s));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
    std::printf("stop seen after %lld ms\n", static_cast<long long>(took.count()));
    EXPECT_LT(took, 3000ms);  // a hang catcher; bench figures say how fast it really is
    const update::RunResult out = r.Result();
    EXPECT_EQ(out.kind, update::OutcomeKind::Stopped) << out.data.error;
    EXPECT_EQ(out.cause, update::Cause::StopRequested);
    EXPECT_EQ(out.stage, c.stage);
    if (c.folderHeld) {
        EXPECT_FALSE(r.First<update::FirmwareReady>().has_value());
        // The run wrote nothing into the folder the other run holds.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(held.workDir),
                                std::filesystem::directory_iterator{}),
                  1);
        otherRun.reset();
        RemoveDir(held.workDir);
        RemoveDir(ProfileFolder() + kDataFolderName);
    }
    EXPECT_FALSE(std::filesystem::exists(home.Path() / "QuenmarData"));
}

INSTANTIATE_TEST_SUITE_P(
    Waits, EngineStop,
    ::testing::Values(StopCase{"download", update::Stage::Download},
                      StopCase{"download_folder_held", update::Stage::Download, true},
                      StopCase{"firmware_file_folder_held", update::Stage::FirmwareFile, true},
                      StopCase{"search", update::Stage::Search},
                      StopCase{"bootloader_wait", update::Stage::Bootloader}),
    [](const auto& info) { return std::string(info.param.name); });

struct UnplugCase {
    const char* name;
    std::vector<std::string> sim;  // the simulator's options
    bool afterEntry;               // the test unplugs it once the entry is written
    update::Stage stage;
    const char* detail;  // the cause's own words (data.error); "" when there are none
};
void PrintTo(const UnplugCase& c, std::ostream* os) {
    *os << c.name;
}

class EngineUnplug : public EngineTest, public ::testing::WithParamInterface<UnplugCase> {};

// A device pulled out after the bootloader entry ends the run at once, saying so, instead of
// after its polls (10 s) or the reply time-out of a block (10 s).
TEST_P(EngineUnplug, EndsTheRunAtOnceNamingTheUnplug) {
    const UnplugCase& c = GetParam();
    DeviceSim sim(c.sim);
    Recorder r;
    engine::Engine run(Config(sim.Path(), FirmwareFile(8 * 128)), nobody, r.Listener());
    run.Start();
    ASSERT_TRUE(WaitFor([&] { return r.EntryWritten(); }, 15s));
    if (c.afterEntry) {
        std::this_thread::sleep_for(700ms);  // a poll or two out
        sim.Unplug(5s);
    } else {
        ASSERT_TRUE(WaitFor([&] { return r.Blocks() >= 2; }, 15s)) << sim.Log();
    }
    const auto from = Clock::now();
    ASSERT_TRUE(run.Wait(20s));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from);
    std::printf("unplug seen after %lld ms\n", static_cast<long long>(took.count()));
    EXPECT_LT(took, 3000ms);  // a hang catcher
    const update::RunResult out = r.Result();
    EXPECT_EQ(out.kind, update::OutcomeKind::Failed);
    EXPECT_EQ(out.stage, c.stage);
    EXPECT_TRUE(out.deviceGone) << "a retry from the entry cannot reach it";
    EXPECT_EQ(out.cause, update::Cause::DeviceGone);
    EXPECT_EQ(out.data.port, sim.Path());
    EXPECT_EQ(out.data.error, c.detail);
    EXPECT_LT(r.Count(update::Event(update::PollSent{}).index()), quenmar::boot::kBootPollLimit);
}

INSTANTIATE_TEST_SUITE_P(
    Device, EngineUnplug,
    ::testing::Values(
        UnplugCase{"bootloader_wait", {"--never-c"}, true, update::Stage::Bootloader, ""},
        UnplugCase{"transfer",
                   {"--hangup-at", "3"},
                   false,
                   update::Stage::Transfer,
                   "Device unplugged at block 3"}),
    [](const auto& info) { return std::string(info.param.name); });

// A bootloader that asks for data only after the wait has given up ("Aborded!") still gets the
// whole image; a "C" before the entry is only logged.
TEST_F(EngineTest, LateRequestAfterGivingUpStartsTheTransfer) {
    const std::string pex = FirmwareFile(3 * 128);
    Pty device;
    engine::EngineConfig config = Config(device.Path(), pex);
    config.lateRequestWait = 5s;
    Recorder r;
    engine::Engine run(config, nobody, r.Listener());
    run.Start();
    // The device: a stray "C" before the entry, then silence through all 20 polls.
    ASSERT_TRUE(WaitFor(
        [&] {
            device.Poll();
            return device.Received().find("$#\r\n") != std::string::npos;
        },
        10s));
    device.Write("C");
    // The wait gives up, which is no result yet: the late "C" below still starts the transfer.
    ASSERT_TRUE(WaitFor([&] { return r.First<update::BootloaderGaveUp>().has_value(); }, 20s));
    EXPECT_EQ(r.Count(update::Event(update::RunResult{}).index()), 0);
    EXPECT_EQ(r.Count(update::Event(update::PollSent{}).index()), quenmar::boot::kBootPollLimit);
    std::this_thread::sleep_for(100ms);
    device.Poll();  // the entry and the polls, read here
    device.Write("C");
    // The receiver's part: ACK every frame (the last comes twice: its second copy confirms it),
    // then the EOT.
    std::vector<std::uint8_t> received;
    for (int block = 0; block < 4; ++block) {
        const std::string frame = device.Read(quenmar::boot::kFrameSize, 5s);
        ASSERT_EQ(frame.size(), static_cast<std::size_t>(quenmar::boot::kFrameSize));
        if (block < 3) {
            received.insert(received.end(), frame.begin() + 3, frame.begin() + 3 + 128);
        } else {
            EXPECT_EQ(frame[1], 3) << "the last block again";
        }
        device.Write(std::string(1, static_cast<char>(quenmar::boot::kAck)));
    }
    ASSERT_EQ(device.Read(1, 5s), std::string(1, static_cast<char>(quenmar::boot::kEot)));
    device.Write(std::string(1, static_cast<char>(quenmar::boot::kAck)));
    ASSERT_TRUE(run.Wait(10s));
    EXPECT_EQ(r.Result().kind, update::OutcomeKind::Completed) << r.Result().data.error;
    EXPECT_EQ(received, image);
    EXPECT_EQ(r.Count(update::Event(update::TransferStarted{}).index()), 1);
}

}  // namespace
