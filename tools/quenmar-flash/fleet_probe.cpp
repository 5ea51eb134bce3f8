#include "fleet_probe.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "boot/boot.h"
#include "serial/open_error.h"
#include "serial/port_discovery.h"
#include "serial/serial_line.h"

using namespace quenmar::boot;

namespace {

// The reply as its framing gives it: start, content, stop.
const std::string kFramedReply =
    std::string(kProbeReplyStart) + std::string(kProbeReply) + std::string(kProbeReplyStop);

void Probe(PortProbe& result) {
    result.answered = ProbePort(result.port, 1, nullptr, result.outcome);
}

}  // namespace

bool ProbePort(const std::string& port, int ticks, const std::function<bool()>& stopRequested,
               std::string& outcome) {
    TSerialLine line;
    line.Connect(port);
    if (!line.IsOpen()) {
        outcome = DescribeOpenError(line.LastError());
        return false;
    }
    line.Configure(kBaudRate, 8, 'N', 0, false, false);
    if (!line.Cts()) {
        outcome = "CTS off";
        line.Close();
        return false;
    }
    auto stopped = [&] { return stopRequested && stopRequested(); };
    bool answered = false;
    std::string received;
    for (int tick = 0; tick < ticks && !answered && !stopped(); ++tick) {
        line.SendText(std::string(kProbe));
        const auto deadline = std::chrono::steady_clock::now() + kDetectTick;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || stopped()) break;
            if (line.CanRead(static_cast<int>(std::min<long long>(left.count(), 100))))
                received += line.Receive();
            if (received.find(kFramedReply) != std::string::npos) {
                answered = true;
                break;
            }
            if (received.size() > 4096) received.erase(0, received.size() - 16);  // noise
        }
    }
    outcome = answered ? "device answered" : "no answer";
    line.Close();
    return answered;
}

std::vector<std::string> SearchPorts() {
    return SplitPortNames(GetSerialPortNames());
}

std::vector<PortProbe> ProbePorts(const std::vector<std::string>& ports) {
    std::vector<PortProbe> results(ports.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        results[i].port = ports[i];
        threads.emplace_back(Probe, std::ref(results[i]));  // each thread owns one element
    }
    for (std::thread& t : threads) t.join();
    return results;
}
