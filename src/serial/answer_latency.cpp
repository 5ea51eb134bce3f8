/*
 * Sums each answer's delay beyond the line time into a running mean and gives the latency hint at
 * most once when that mean is high. It also builds the hint's text, which on Linux points at the
 * adapter's latency_timer file found through sysfs.
 */
#include "serial/answer_latency.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

void TAnswerLatencyMeter::AddSample(std::chrono::microseconds blockEndToAnswer) {
    // The sample is clamped on its own, so a fast answer cannot cancel a slow one: with lineTime
    // 2000 us, a 1500 us sample adds 0.
    total_ += std::max(blockEndToAnswer - lineTime_, std::chrono::microseconds{0});
    ++samples_;
}

std::chrono::microseconds TAnswerLatencyMeter::MeanDelay() const {
    // Integer division: 170000 us over 20 samples gives 8500 us, which is above the 8000 us
    // threshold.
    return samples_ == 0 ? std::chrono::microseconds{0} : total_ / samples_;
}

bool TAnswerLatencyMeter::HintDue() const {
    return samples_ >= kMinSamples && MeanDelay() > kHintThreshold;
}

bool TAnswerLatencyMeter::TakeHint() {
    // hinted_ latches, so every later call returns false even while the delay stays high.
    if (hinted_ || !HintDue()) return false;
    hinted_ = true;
    return true;
}

std::chrono::microseconds LineTime(int count, int baud) {
    if (count <= 0 || baud <= 0) return std::chrono::microseconds{0};
    // The count is widened before multiplying, because count * 10'000'000 passes int range from
    // 215 bytes on; 64 bytes at 115200 baud give 5555 us.
    return std::chrono::microseconds{static_cast<long long>(count) * 10 * 1'000'000 / baud};
}

#if defined(__linux__)
std::string AdapterLatencyFile(const std::string& port, const std::string& sysRoot) {
    // A port is often named through a link (/dev/serial/by-id/usb-...-port0 -> ../../ttyUSB3):
    // the adapter is the device the link ends at.
    std::error_code ec;
    std::filesystem::path device = std::filesystem::canonical(port, ec);
    // canonical fails for a missing path; the name is then used as given.
    if (ec) device = port;
    const std::string name = device.filename().string();
    if (name.empty()) return {};
    const std::filesystem::path file =
        std::filesystem::path(sysRoot) / "bus/usb-serial/devices" / name / "latency_timer";
    if (std::filesystem::exists(file, ec)) return file.string();
    // Without the sysfs entry (not mounted, or the adapter unplugged since), a ttyUSB name
    // still says which adapter it is.
    if (name.rfind("ttyUSB", 0) == 0) return "/sys/bus/usb-serial/devices/" + name + "/latency_timer";
    return {};
}
#endif

std::string LatencyHint(const std::string& port, std::chrono::microseconds meanDelay) {
    char mean[32];
    // Microseconds are shown as milliseconds to one decimal: 8500 us reads 8.5.
    std::snprintf(mean, sizeof mean, "%.1f", static_cast<double>(meanDelay.count()) / 1000.0);
    std::string text = "the device's answers on " + port + " come " + mean +
                       " ms late on average: a USB serial adapter's latency timer (16 ms by "
                       "default) is holding them and slows the update. ";
#if defined(_WIN32)
    text += "Lower it to 1 ms: Device Manager > Ports (COM & LPT) > the port > Properties > "
            "Port Settings > Advanced > Latency Timer (msec).";
#elif defined(__linux__)
    const std::string file = AdapterLatencyFile(port, "/sys");
    if (!file.empty()) {
        text += "Lower it to 1 ms as root: echo 1 > " + file + " (a udev rule makes it permanent).";
    } else {
        // No USB serial adapter is known behind this name: say how to find one.
        text += "Lower it to 1 ms as root: if " + port +
                " is a USB serial adapter, readlink -f " + port +
                " names its ttyUSB device; write 1 to that device's latency_timer under "
                "/sys/bus/usb-serial/devices/ (a udev rule makes it permanent).";
    }
#else
    text += "Lower it to 1 ms in the adapter driver's settings.";
#endif
    return text;
}
