#include "serial/answer_latency.h"

#include <algorithm>
#include <cstdio>

void TAnswerLatencyMeter::AddSample(std::chrono::microseconds blockEndToAnswer) {
    total_ += std::max(blockEndToAnswer - lineTime_, std::chrono::microseconds{0});
    ++samples_;
}

std::chrono::microseconds TAnswerLatencyMeter::MeanDelay() const {
    return samples_ == 0 ? std::chrono::microseconds{0} : total_ / samples_;
}

bool TAnswerLatencyMeter::HintDue() const {
    return samples_ >= kMinSamples && MeanDelay() > kHintThreshold;
}

bool TAnswerLatencyMeter::TakeHint() {
    if (hinted_ || !HintDue()) return false;
    hinted_ = true;
    return true;
}

std::chrono::microseconds LineTime(int count, int baud) {
    if (count <= 0 || baud <= 0) return std::chrono::microseconds{0};
    return std::chrono::microseconds{static_cast<long long>(count) * 10 * 1'000'000 / baud};
}

namespace {

// "/dev/ttyUSB0" -> "ttyUSB0"; other names give the usual first adapter's name.
[[maybe_unused]] std::string UsbSerialName(const std::string& port) {
    const std::size_t slash = port.find_last_of('/');
    const std::string base = slash == std::string::npos ? port : port.substr(slash + 1);
    return base.rfind("ttyUSB", 0) == 0 ? base : "ttyUSB0";
}

}  // namespace

std::string LatencyHint(const std::string& port, std::chrono::microseconds meanDelay) {
    char mean[32];
    std::snprintf(mean, sizeof mean, "%.1f", static_cast<double>(meanDelay.count()) / 1000.0);
    std::string text = "the device's answers on " + port + " come " + mean +
                       " ms late on average: a USB serial adapter's latency timer (16 ms by "
                       "default) is holding them and slows the update. ";
#if defined(_WIN32)
    text += "Lower it to 1 ms: Device Manager > Ports (COM & LPT) > the port > Properties > "
            "Port Settings > Advanced > Latency Timer (msec).";
#elif defined(__linux__)
    const std::string file = "/sys/bus/usb-serial/devices/" + UsbSerialName(port) + "/latency_timer";
    text += "Lower it to 1 ms as root: echo 1 > " + file + " (a udev rule makes it permanent).";
#else
    text += "Lower it to 1 ms in the adapter driver's settings.";
#endif
    return text;
}
