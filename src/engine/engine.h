// The update engine: one update run (firmware, device search, bootloader entry, transfer) on a
// thread of its own. It owns everything of the run: the run state, the serial line, its clock,
// the HTTP client and its stop, the working-folder lock, the loader and the sender. Inputs come as
// data, a person's choices through IChoices, and what happens goes out as typed events.
//
// Threads: Start runs the run on the engine's own thread, and PrepareInBackground the preparation
// on another one of the engine's before it. The listener and IChoices are called on those
// threads, one at a time, in the order things happen; a view that lives on another thread hands
// them over itself. Stop, Wait, Finished and Stage may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/firmware_fetch.h"
#include "engine/update_events.h"
#include "serial/device_line.h"
#include "serial/packet_framing.h"

namespace quenmar::engine {

// Where the run gets its firmware and which port it uses.
struct RunInputs {
    FirmwareSource firmware;  // a local file, or the server to download from
    std::string port;         // the device's port; empty: search every port
};

// The run's limits in time. A window or a tool keeps the defaults; tests shorten them.
struct RunLimits {
    // A download that receives nothing for this long fails (as the network's failure).
    std::chrono::milliseconds downloadStall{90'000};
    // ... and one slower than `speedFloor` bytes a second over `speedFloorPeriod`.
    long speedFloor = 100;
    std::chrono::seconds speedFloorPeriod{90};
    // The longest wait for another run's hold on the working folder.
    std::chrono::milliseconds lockWait{60'000};
};

struct EngineConfig {
    std::string passphrase;  // keys the line cipher of the firmware file
    RunInputs inputs;
    // After the wait for the bootloader has given up, a late "C" still starts the transfer for
    // this long (negative: until the run is stopped, as in the window).
    std::chrono::milliseconds lateRequestWait{-1};
    // The window's way: a reply to the probe that comes after step 4 began (in manual mode the
    // device answers the probe while step 4 pauses) runs step 4 again, the bootloader entry
    // included, the poll ticks keeping their pace. Off: the entry is written once (the command
    // line with a named port).
    bool reenterOnProbeReply = false;
    // A stopped run removes the files it made in the working folder; with this set the folders
    // stay as well (the window's way: only the load of a downloaded file removes them). Off: a
    // stopped run also removes the folders it can (the command line's clean-up).
    bool stopLeavesFolders = false;
    RunLimits limits = {};
    // Makes the run's line to the device (probe, bootloader entry, transfer); empty: the serial
    // line. A test may give a line in memory.
    std::function<std::unique_ptr<IDeviceLine>()> makeLine;
};

// A person's choices, asked on the engine's thread; each call may block until answered.
class IChoices {
  public:
    virtual ~IChoices() = default;
    // The download failed. Return the path of a local firmware file to load instead, or an empty
    // text to end the run. `retry` set true downloads again instead.
    virtual std::string AfterDownloadFailed(bool& retry) {
        retry = false;
        return {};
    }
    // Getting the firmware raised an error the person was shown (ErrorReported: a file that
    // cannot be written or deleted, a working folder that cannot be locked). The same answers as
    // after a failed download, but a view leaves what it shows as it was: the person goes on
    // with what is on offer already, or ends the program.
    virtual std::string AfterFirmwareError(bool& retry) { return AfterDownloadFailed(retry); }
    // The search found no device, or the named port did not open: the port to connect to (an
    // empty name fails to open like any other), or nothing to end the run.
    virtual std::optional<std::string> PickPort(const std::vector<std::string>& ports) {
        (void)ports;
        return std::nullopt;
    }
    // What a person must see: the end of the transfer, or a firmware that could not be had,
    // given as the run's result as it stands (kind, stage, cause and its data). A view may show
    // a box and return when it is dismissed; the run goes on (a choice, or its clean-up) only
    // then. The run's RunResult event comes after, as its last event.
    virtual void Acknowledge(const update::RunResult& result) { (void)result; }
    // The run was stopped (Engine::Stop): the question being asked, and any later one, must end
    // at once with no answer, so the stop is not held up by a person who does not answer. Called
    // on the thread that stops the run; must not block.
    virtual void RunStopped() {}
};

// The state of one run, under the workflow's names. Read it only once the run has ended (or
// before it starts).
struct RunState {
    std::vector<std::string> PortList;  // usable ports of the last scan
    std::int32_t ScanPasses = 0;
    std::int32_t PortIndex = 0;
    bool ManualMode = false;
    std::int32_t BlockNumber = 0;
    std::int32_t BootRetries = 0;
    std::vector<std::uint8_t> Image = std::vector<std::uint8_t>(kImageCapacity, 0);
    std::int64_t ImageSize = 0;
    std::string FirmwareFileName;
    std::string WorkDir;
    bool DataDirCreated = false;
    std::int32_t Step = 1;
    std::string Port;  // the port of the device once found or opened
};

class Engine {
  public:
    using Listener = std::function<void(const update::Event&)>;

    Engine(EngineConfig config, IChoices& choices, Listener listener);
    ~Engine();  // stops a run still going and waits for its thread
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // The port scan and the working folder, on the calling thread; the Prepared event tells what
    // they found. Start then begins with step 2. Throws when the working folder cannot be set up
    // (Prepared has told it; Start does not try again). A stop ends the scan at the next port.
    // Optional, once, before Start; a Start without it prepares first on the engine's thread.
    void Prepare();
    // Prepare on a thread of the engine, returning at once (a window opens while the ports are
    // tried, however slow they are to open): Prepared tells the result, and a working folder
    // that cannot be set up follows as ErrorReported. A Start (or its kin) called meanwhile
    // returns at once too; its run waits for the preparation on the engine's thread and goes on
    // as after a Prepare. Optional, before Start, instead of Prepare; a second call, or one
    // after a start, does nothing.
    void PrepareInBackground();
    // The whole run from step 2, on the engine's thread. One run an engine: a later Start (or
    // its kin) does nothing.
    void Start();
    // The run from step 3 with an image already loaded (ImageSize bytes of Image, a multiple of
    // 128): the device search or the named port, then step 4. Instead of Start; one run an engine.
    void StartWithImage(std::vector<std::uint8_t> image, std::int64_t imageSize);
    // Retries on a device already found: bootloader entry on `port` with an image already loaded
    // (ImageSize bytes of Image, a multiple of 128), then the transfer. Instead of Start; one
    // run an engine.
    void StartFromBootloader(const std::string& port, std::vector<std::uint8_t> image,
                             std::int64_t imageSize);

    // Asks the run to stop where it is: a wait ends within about 0.1 s, a transfer at its next
    // block boundary with CAN CAN. A run stopped this way ends with a Stopped result naming its
    // stage. Any thread, any number of times.
    void Stop();
    bool StopRequested() const { return stop_.load(); }
    // After the wait for the bootloader has given up: the bootloader entry once more, on the
    // same port. Ignored at any other time. Any thread.
    void RetryBootloader();
    // Called on the engine's thread once the run has ended, after its last event (the
    // RunResult). Set before the run starts.
    void SetEndedHook(std::function<void()> ended) { ended_ = std::move(ended); }
    // Waits up to `timeout` for the run to end; true when it has.
    bool Wait(std::chrono::milliseconds timeout);
    // The run's result: what its last event said. Only once Finished() (or Wait returned true).
    const update::RunResult& Result() const { return result_; }
    bool Finished() const { return finished_.load(); }
    // The stage the run is in now (Download until the search begins).
    update::Stage CurrentStage() const { return stage_.load(); }
    // Blocks of the transfer counted as sent so far, and its block count.
    int BlocksSent() const { return blocksSent_.load(); }
    int BlockCount() const { return blockCount_.load(); }

    // The run's state, to read: only once Finished() (or before Start). Changing it is the
    // run's own business.
    const RunState& Run() const { return run_; }

  private:
    struct StopRun {};  // thrown by the waits when a stop was asked

    enum class Entry { Step2, Step3, Step4 };
    void Begin(Entry entry);
    void Body(Entry entry);
    // Fail, then the person sees it (Acknowledge); a stop asked meanwhile ends the run.
    void FailAndTell(update::Stage where, update::Cause cause, update::CauseData data);
    void Publish(const update::Event& event);
    void Log(const std::string& text) { Publish(update::LogLine{text}); }
    // What the run comes to if nothing overturns it: kept, published at the end of the run.
    void Conclude(update::OutcomeKind kind, update::Stage stage, update::Cause cause,
                  update::CauseData data = {});
    // The result as it stands now, with the run's own facts (port, blocks, time).
    update::RunResult ResultNow() const;
    void Enter(update::Stage stage) { stage_.store(stage); }
    void SetUpWorkingFolder();
    // Sleeps `ms`, reading nothing; throws StopRun when a stop is asked.
    void Sleep(std::chrono::milliseconds ms);
    void CheckStop();

    bool GetFirmware();
    bool Detect(std::chrono::milliseconds firstTickDelay);
    bool ConnectTo(const std::string& port);
    bool Search(std::chrono::milliseconds firstTickDelay);
    // Tries which listed ports open (PortList); returns every listed name.
    std::vector<std::string> Scan(int pass);
    void TryPort(const std::string& port, int pass);
    void RecordPort(const update::PortTried& tried);
    void FallBack();
    // Prepare, then the working folder's failure as ErrorReported: the preparation's thread.
    void PrepareAndTell();
    // Reads the line until `deadline`, cutting packets with the current framing; returns the
    // first packet `wanted` accepts (the packet's text), or nothing at the deadline (from the
    // bootloader entry on, also as soon as the line says the device is gone).
    bool ReadUntil(std::chrono::steady_clock::time_point deadline,
                   const std::function<bool(const std::string&)>& wanted);
    void Update();
    void Transfer();
    void CloseLine(bool drain);
    void RemoveLeftovers();

    EngineConfig config_;
    IChoices& choices_;
    Listener listener_;
    RunState run_;
    std::unique_ptr<IDeviceLine> line_;
    std::string framingStart_, framingStop_;
    int framingSize_ = 0;
    TFramingState framingState_;
    bool downloaded_ = false;
    bool firstDownload_ = false;  // the firmware came from the download step 2 started itself
    // Set once the preparation is done (its failure told): Start does not prepare again. Written
    // by the preparation's thread, read by the run's after it.
    std::atomic<bool> prepared_{false};
    bool entryWritten_ = false;  // the bootloader entry went out on the open line
    std::function<void()> ended_;
    std::vector<update::PortTried> portOutcomes_;
    update::RunResult result_;  // engine thread; read by others once finished_
    std::chrono::steady_clock::time_point start_;

    std::atomic<bool> stop_{false};
    std::atomic<bool> finished_{false};
    std::atomic<bool> bootRetry_{false};
    std::atomic<bool> bootGaveUp_{false};
    std::atomic<update::Stage> stage_{update::Stage::Download};
    std::atomic<int> blocksSent_{0};
    std::atomic<int> blockCount_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::thread thread_;
    std::thread prepareThread_;  // PrepareInBackground's; joined by the run's thread or the end
};

}  // namespace quenmar::engine
