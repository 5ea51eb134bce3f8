// Watches how long the device's answers take after each block, to tell the user when a
// USB serial adapter's latency timer is what slows the transfer. Such an adapter holds
// received bytes up to its timer (16 ms by default on common chips) before passing them
// on, which can double the time of a transfer that waits for an answer to every block.
#pragma once

#include <chrono>
#include <string>

class TAnswerLatencyMeter {
  public:
    // The hint is due once this many answers have been measured ...
    static constexpr int kMinSamples = 20;
    // ... and their mean delay beyond the line time is above this.
    static constexpr std::chrono::microseconds kHintThreshold{8000};

    // lineTime: what the line itself needs between the end of a block and its answer
    // (taken off every sample); zero when samples are measured from the block's last
    // bit on the wire.
    explicit TAnswerLatencyMeter(std::chrono::microseconds lineTime = {}) : lineTime_(lineTime) {}

    // One measured time from the end of a block to its answer. Negative times count 0.
    void AddSample(std::chrono::microseconds blockEndToAnswer);
    int Samples() const { return samples_; }
    // The mean delay beyond the line time (never negative); zero without samples.
    std::chrono::microseconds MeanDelay() const;
    // True when kMinSamples answers have a mean delay above kHintThreshold.
    bool HintDue() const;
    // HintDue, but true only the first time it holds, so the hint is given once.
    bool TakeHint();

  private:
    std::chrono::microseconds lineTime_;
    std::chrono::microseconds total_{0};
    int samples_ = 0;
    bool hinted_ = false;
};

// How long count bytes take on a line at baud bits per second, 10 bits a byte (8N1).
std::chrono::microseconds LineTime(int count, int baud);

// The hint for a user of port: the measured mean delay and how to lower the adapter's
// latency timer on this system (Linux: its latency_timer file under
// /sys/bus/usb-serial/devices/; Windows: the port's Advanced settings in Device Manager).
// The adapter's port is followed through links (/dev/serial/by-id/...) to its device; a port
// with no USB serial adapter behind it gets the way to find one instead of a file name.
std::string LatencyHint(const std::string& port, std::chrono::microseconds meanDelay);

#if defined(__linux__)
// The latency_timer file of the USB serial adapter behind port (links resolved), looked up under
// sysRoot (normally "/sys"); empty when no adapter is known behind it.
std::string AdapterLatencyFile(const std::string& port, const std::string& sysRoot);
#endif
