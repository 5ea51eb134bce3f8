#include "watch_updater.h"

#include <chrono>
#include <mutex>
#include <optional>

#include "boot/boot.h"
#include "engine/device_probe.h"
#include "engine/engine.h"
#include "engine/text_line.h"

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
    std::optional<update::Outcome> outcome;  // the run's first outcome; guarded by mutex
    std::string error;                       // an error the run reported; guarded by mutex
    engine::EngineConfig config;
    config.inputs.port = port;
    // Nobody waits at the fixture for a late request: the try ends and the retry starts anew.
    config.lateRequestWait = std::chrono::milliseconds{0};
    engine::IChoices nobody;
    engine::Engine run(config, nobody, [&](const update::Event& event) {
        std::lock_guard<std::mutex> hold(mutex);
        if (const auto* o = std::get_if<update::Outcome>(&event)) {
            if (!outcome) outcome = *o;
        } else if (const auto* e = std::get_if<update::ErrorReported>(&event)) {
            if (error.empty()) error = e->message;
        }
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
    if (!outcome) {
        result.kind = update::OutcomeKind::Failed;
        result.reason = error.empty() ? "the update ended without an outcome" : error;
        return result;
    }
    result.kind = outcome->kind;
    result.deviceGone = outcome->deviceGone;
    if (result.kind != update::OutcomeKind::Completed) {
        // The cause as data where there is one ("no answer to block 5 ..."), else the sentence.
        result.reason =
            engine::OneLine(outcome->detail.empty() ? outcome->reason : outcome->detail);
    }
    return result;
}
