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
using Clock = std::chrono::steady_clock;

namespace {

// How often the try's thread looks at the engine: progress and a stop request.
constexpr std::chrono::milliseconds kLook{50};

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

station::UpdateOutcome EngineDeviceUpdater::Update(const std::string& port, bool,
                                                   const station::StopToken& stop,
                                                   const station::ProgressFn& progress) {
    const auto start = Clock::now();
    station::UpdateOutcome result;
    result.blockCount = static_cast<int>(quenmar::boot::BlockCount(imageSize_));

    std::mutex mutex;
    std::optional<update::RunResult> outcome;  // the run's result; guarded by mutex
    engine::EngineConfig config;
    config.inputs.port = port;
    // Nobody waits at the fixture for a late request: the try ends and the retry starts anew.
    config.lateRequestWait = std::chrono::milliseconds{0};
    engine::IChoices nobody;
    engine::Engine run(config, nobody, [&](const update::Event& event) {
        std::lock_guard<std::mutex> hold(mutex);
        if (const auto* o = std::get_if<update::RunResult>(&event)) outcome = *o;
    });
    run.StartFromBootloader(port, image_, imageSize_);

    // Progress is handed on from this thread, as the station expects.
    bool inTransfer = false;
    int lastSent = -1;
    progress({station::UpdateProgress::Stage::Bootloader, 0, result.blockCount});
    bool stopAsked = false;
    for (;;) {
        const bool finished = run.Wait(kLook);
        if (!stopAsked && stop.Requested()) {
            stopAsked = true;
            run.Stop();
        }
        if (run.CurrentStage() == update::Stage::Transfer) {
            const int sent = run.BlocksSent();
            if (!inTransfer || sent != lastSent) {
                inTransfer = true;
                lastSent = sent;
                progress({station::UpdateProgress::Stage::Transfer, sent, run.BlockCount()});
            }
        }
        if (finished) break;
    }

    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.blocks = inTransfer ? run.BlocksSent() : 0;
    std::lock_guard<std::mutex> hold(mutex);
    result.kind = outcome->kind;
    result.deviceGone = outcome->deviceGone;
    result.reason = flashwords::Short(*outcome);
    return result;
}
