#include "fleet_probe.h"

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
    TSerialLine line;
    line.Connect(result.port);
    if (!line.IsOpen()) {
        result.outcome = DescribeOpenError(line.LastError());
        return;
    }
    line.Configure(kBaudRate, 8, 'N', 0, false, false);
    if (!line.Cts()) {
        result.outcome = "CTS off";
        line.Close();
        return;
    }
    line.SendText(std::string(kProbe));
    const auto deadline = std::chrono::steady_clock::now() + kDetectTick;
    std::string received;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        if (line.CanRead(static_cast<int>(left.count()))) received += line.Receive();
        if (received.find(kFramedReply) != std::string::npos) {
            result.answered = true;
            break;
        }
        if (received.size() > 4096) received.erase(0, received.size() - 16);  // noise
    }
    result.outcome = result.answered ? "device answered" : "no answer";
    line.Close();
}

}  // namespace

std::vector<std::string> SearchPorts() { return SplitPortNames(GetSerialPortNames()); }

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
