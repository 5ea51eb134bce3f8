#include "serial/port_discovery.h"

std::vector<std::string> SplitPortNames(const std::string& commaText) {
    std::vector<std::string> names;
    if (commaText.empty()) return names;
    std::size_t from = 0;
    for (;;) {
        std::size_t comma = commaText.find(',', from);
        if (comma == std::string::npos) {
            names.push_back(commaText.substr(from));  // an empty remainder is a name too
            return names;
        }
        names.push_back(commaText.substr(from, comma - from));
        from = comma + 1;
    }
}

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
