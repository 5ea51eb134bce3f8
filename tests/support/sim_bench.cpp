/*
 * Keeps, for each fixture, the device that occupies it and the slot holding that device's exit
 * code, so Unplug and WaitFree can store the code and free the fixture. Exit codes stay indexed by
 * order of plugging, not by fixture.
 */
#include "support/sim_bench.h"

#include <stdexcept>

SimBench::SimBench(int fixtures) {
    for (int k = 0; k < fixtures; ++k)
        fixtures_.push_back(dir_.File("fixture-" + std::to_string(k + 1)));
    // All fixtures start free, with -1 marking no device index.
    occupant_.assign(fixtures, nullptr);
    occupantIndex_.assign(fixtures, -1);
}

DeviceSim& SimBench::Plug(int k, std::vector<std::string> options) {
    // at() throws std::out_of_range for a fixture number outside the bench.
    if (occupant_.at(k) != nullptr)
        throw std::logic_error("fixture " + std::to_string(k + 1) + " is taken");
    options.insert(options.end(), {"--link", fixtures_[k]});
    devices_.push_back(std::make_unique<DeviceSim>(std::move(options)));
    exitCodes_.push_back(-2);
    occupant_[k] = devices_.back().get();
    occupantIndex_[k] = static_cast<int>(devices_.size()) - 1;
    return *devices_.back();
}

int SimBench::Unplug(int k, std::chrono::milliseconds limit) {
    DeviceSim* device = occupant_.at(k);
    if (device == nullptr) return 0;
    const int code = device->Unplug(limit);
    exitCodes_[occupantIndex_[k]] = code;
    occupant_[k] = nullptr;
    return code;
}

int SimBench::WaitFree(int k, std::chrono::milliseconds limit) {
    DeviceSim* device = occupant_.at(k);
    if (device == nullptr) return 0;
    const int code = device->Wait(limit);
    exitCodes_[occupantIndex_[k]] = code;
    occupant_[k] = nullptr;
    return code;
}

void SimBench::PlugInTurn(const std::vector<std::vector<std::string>>& devices,
                          std::chrono::milliseconds limitEach, std::vector<int>& exitCodes) {
    const std::size_t first = devices_.size();
    const int k = static_cast<int>(fixtures_.size());
    for (std::size_t i = 0; i < devices.size(); ++i) {
        // With K = 2 and three devices, device 0 goes to fixture 0 and device 1 to fixture 1.
        // Device 2 goes to fixture 0 once device 0 has ended.
        const int fixture = static_cast<int>(i % static_cast<std::size_t>(k));
        WaitFree(fixture, limitEach);
        Plug(fixture, devices[i]);
    }
    for (int fixture = 0; fixture < k; ++fixture) WaitFree(fixture, limitEach);
    // Only the codes of devices plugged by this call, from `first` on.
    exitCodes.assign(exitCodes_.begin() + static_cast<long>(first), exitCodes_.end());
}
