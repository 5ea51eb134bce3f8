/*
 * Lists serial ports and probes a given list of them at once, one thread per port, so the whole
 * probe waits about as long as the slowest port; the results keep the order of the given ports.
 */
#include "fleet_probe.h"

#include <thread>

#include "engine/device_probe.h"
#include "serial/port_discovery.h"

std::vector<std::string> SearchPorts() {
    return SplitPortNames(GetSerialPortNames());
}

std::vector<PortProbe> ProbePorts(const std::vector<std::string>& ports) {
    std::vector<PortProbe> results(ports.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        results[i].port = ports[i];
        // Each thread owns one element.
        threads.emplace_back([&result = results[i]] {
            result.answered = quenmar::engine::ProbePort(result.port, 1, nullptr, result.outcome);
        });
    }
    for (std::thread& t : threads) t.join();
    return results;
}
