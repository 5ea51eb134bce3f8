#include "watch_updater.h"

#include <chrono>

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

bool EngineDeviceUpdater::Probe(const std::string& port, const station::StopRequested& stop) {
    std::string outcome;
    return engine::ProbePort(port, quenmar::boot::kDetectPasses, stop, outcome);
}

update::RunResult EngineDeviceUpdater::Update(
    const std::string& port, bool fromBootloaderEntry, const station::StopRequested& stop,
    const std::function<void(const update::Event&)>& listener) {
    engine::EngineConfig config;
    config.inputs.port = port;
    // Nobody waits at the fixture for a late request: the try ends and the retry starts anew.
    config.lateRequestWait = std::chrono::milliseconds{0};
    engine::IChoices nobody;
    // The station hears the run's events as they come, on the engine's thread. The try's own
    // thread only waits and passes on a stop.
    engine::Engine run(config, nobody, listener);
    // First try and retry alike from the bootloader entry: after the station's probe the device
    // runs its application and takes the entry; after a failed try it sits in its bootloader,
    // answers no probe, and the entry does it no harm (a first try that connected as a named
    // port, with its own probe, lost a device of the 24-device bench).
    (void)fromBootloaderEntry;
    run.StartFromBootloader(port, image_, imageSize_);
    bool stopAsked = false;
    while (!run.Wait(kStopLook)) {
        if (!stopAsked && stop && stop()) {
            stopAsked = true;
            run.Stop();
        }
    }
    update::RunResult result = run.Result();
    // A try that ended before its transfer still names the image's blocks ("0/64 blocks").
    if (result.blocksTotal == 0)
        result.blocksTotal = static_cast<int>(quenmar::boot::BlockCount(imageSize_));
    return result;
}

std::string EngineDeviceUpdater::Reason(const update::RunResult& result) const {
    return flashwords::Short(result);
}
