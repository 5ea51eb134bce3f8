#include "watch_updater.h"

#include <chrono>
#include <mutex>
#include <optional>

#include "boot/boot.h"
#include "engine/device_probe.h"
#include "engine/engine.h"
#include "result_words.h"

namespace engine = quenmar::engine;
namespace station = quenmar::station;
namespace update = quenmar::update;

namespace {

// How often the try's thread looks at the station's stop flag (a signal handler may set it, so
// it cannot wake anyone); the engine's own waits see the stop within 0.1 s after that.
constexpr std::chrono::milliseconds kStopLook{100};

}  // namespace

EngineDeviceUpdater::EngineDeviceUpdater(std::vector<std::uint8_t> image, std::int64_t imageSize)
    : image_(std::move(image)), imageSize_(imageSize) {
    image_.resize(static_cast<std::size_t>(imageSize_));
}

bool EngineDeviceUpdater::Probe(const std::string& port, const station::StopToken& stop) {
    std::string outcome;
    return engine::ProbePort(
        port, quenmar::boot::kDetectPasses, [&stop] { return stop.Requested(); }, outcome);
}

station::UpdateOutcome EngineDeviceUpdater::Update(const std::string& port,
                                                   bool fromBootloaderEntry,
                                                   const station::StopToken& stop,
                                                   const station::ProgressFn& progress) {
    engine::EngineConfig config;
    config.inputs.port = port;
    // Nobody waits at the fixture for a late request: the try ends and the retry starts anew.
    config.lateRequestWait = std::chrono::milliseconds{0};
    engine::IChoices nobody;
    // The station hears the run's events as they come, on the engine's thread: the stage, every
    // block. The try's own thread only waits and passes on a stop.
    const int blockCount = static_cast<int>(quenmar::boot::BlockCount(imageSize_));
    engine::Engine run(config, nobody, [&](const update::Event& event) {
        if (std::holds_alternative<update::BootloaderWaitStarted>(event)) {
            progress({update::Stage::Bootloader, 0, blockCount});
        } else if (const auto* t = std::get_if<update::TransferStarted>(&event)) {
            progress({update::Stage::Transfer, 0, t->blockCount});
        } else if (const auto* b = std::get_if<update::BlockSent>(&event)) {
            progress({update::Stage::Transfer, b->sent, b->total});
        }
    });
    // First try and retry alike from the bootloader entry: after the station's probe the device
    // runs its application and takes the entry; after a failed try it sits in its bootloader,
    // answers no probe, and the entry does it no harm.
    (void)fromBootloaderEntry;
    run.StartFromBootloader(port, image_, imageSize_);
    bool stopAsked = false;
    while (!run.Wait(kStopLook)) {
        if (!stopAsked && stop.Requested()) {
            stopAsked = true;
            run.Stop();
        }
    }

    const update::RunResult& outcome = run.Result();
    {
        std::lock_guard<std::mutex> keep(resultsMutex_);
        results_[port] = outcome;
    }
    station::UpdateOutcome result;
    result.kind = outcome.kind;
    result.blocks = outcome.blocksSent;
    result.blockCount = blockCount;
    result.seconds = outcome.seconds;
    result.deviceGone = outcome.deviceGone;
    result.reason = flashwords::Short(outcome);
    return result;
}

std::optional<update::RunResult> EngineDeviceUpdater::LastResult(const std::string& port) const {
    std::lock_guard<std::mutex> hold(resultsMutex_);
    const auto found = results_.find(port);
    if (found == results_.end()) return std::nullopt;
    return found->second;
}
