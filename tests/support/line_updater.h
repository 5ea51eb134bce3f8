// A plain updater for the station's tests and benchmark: the probe, the bootloader entry and the
// XMODEM-CRC transfer on a pseudo-terminal (PtyTransport), with the boot library's sender. It
// stands in for the update engine so the station can be run against real simulated devices.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "station/device_updater.h"

namespace testsupport {

class LineUpdater : public quenmar::station::IDeviceUpdater {
  public:
    // `image`: whole 128-byte blocks.
    explicit LineUpdater(std::vector<std::uint8_t> image);

    // Probes once per detection tick (500 ms), for up to three ticks.
    bool Probe(const std::string& port, const quenmar::station::StopRequested& stop) override;
    // Tells BootloaderWaitStarted, TransferStarted and each BlockSent, as the engine does; the
    // result's reason is in its data's error.
    quenmar::update::RunResult Update(
        const std::string& port, bool fromBootloaderEntry,
        const quenmar::station::StopRequested& stop,
        const std::function<void(const quenmar::update::Event&)>& listener) override;
    std::string Reason(const quenmar::update::RunResult& result) const override {
        return result.data.error;
    }

    // Called (on the probing thread) just before a probe's first bytes go out; for the benchmark.
    std::function<void(const std::string& port)> probeStarting;
    // Probes made so far, every port together.
    int Probes() const { return probes_.load(); }

  private:
    std::vector<std::uint8_t> image_;
    std::atomic<int> probes_{0};
};

}  // namespace testsupport
