/*
 * Tests candidate ports in their given order by opening and at once closing each through one
 * shared TSerialPort, stopping once maxPorts are usable. For each failure, when refused is given,
 * it records the name, the port's open error and the exception text, and for each success it keeps
 * the name the port reports after the attempt.
 */
#include "serial/port_discovery.h"

#include <exception>

std::vector<std::string> ProbeUsablePorts(TSerialPort& port, const std::vector<std::string>& names,
                                          std::size_t maxPorts,
                                          std::vector<TPortRefusal>* refused) {
    std::vector<std::string> usable;
    for (const std::string& name : names) {
        if (usable.size() >= maxPorts) break;
        port.SetDevice(name);
        try {
            port.OpenPort();
            port.ClosePort();
        } catch (const std::exception& e) {
            // Missing, busy or failing: not usable; the caller may want to know why.
            if (refused != nullptr) refused->push_back({name, port.OpenError(), e.what()});
            continue;
        } catch (...) {
            if (refused != nullptr) refused->push_back({name, port.OpenError(), "unknown error"});
            continue;
        }
        usable.push_back(port.Device());
    }
    return usable;
}
