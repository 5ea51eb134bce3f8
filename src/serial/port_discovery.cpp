#include "serial/port_discovery.h"

std::vector<std::string> ProbeUsablePorts(TSerialPort& port, const std::vector<std::string>& names,
                                          std::size_t maxPorts) {
    std::vector<std::string> usable;
    for (const std::string& name : names) {
        if (usable.size() >= maxPorts) break;
        port.SetDevice(name);
        try {
            port.OpenPort();
            port.ClosePort();
        } catch (...) {
            continue;  // missing, busy or failing: not usable, and reported nowhere
        }
        usable.push_back(port.Device());
    }
    return usable;
}
