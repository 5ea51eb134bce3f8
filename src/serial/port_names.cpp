// The serial port names as one comma-separated text: the system's listing followed by the
// names of QUENMAR_SERIAL_PORTS. Portable; the listing itself is per platform.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "serial/port_discovery.h"
#include "serial/serial_line.h"

namespace {

constexpr const char* kExtraPortsVariable = "QUENMAR_SERIAL_PORTS";

bool NeedsQuotes(const std::string& name) {
    return std::any_of(name.begin(), name.end(), [](char c) {
        unsigned char u = static_cast<unsigned char>(c);
        return u <= ' ' || u == 0x7F || c == ',' || c == '"';
    });
}

std::string Quoted(const std::string& name) {
    return NeedsQuotes(name) ? "\"" + name + "\"" : name;
}

}  // namespace

// Names need no quotes there, but a name written in quotes (as this list itself quotes
// them) loses them rather than being looked for with quotes.
std::vector<std::string> ExtraPortNames() {
    std::vector<std::string> names;
    const char* value = std::getenv(kExtraPortsVariable);
    if (value == nullptr) return names;
    // Blanks around a name are the list's layout ("A, B"), never part of the name.
    for (std::string& name : SplitPortNames(value)) {
        const std::size_t first = name.find_first_not_of(" \t");
        if (first == std::string::npos) continue;
        name = name.substr(first, name.find_last_not_of(" \t") - first + 1);
        if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
            name = name.substr(1, name.size() - 2);
        if (!name.empty()) names.push_back(std::move(name));
    }
    return names;
}

std::vector<std::string> SplitPortNames(const std::string& commaText) {
    std::vector<std::string> names;
    if (commaText.empty()) return names;
    std::size_t from = 0;
    for (;;) {
        std::size_t next = std::string::npos;  // the comma after this name, or npos
        bool quoted = false;
        if (from < commaText.size() && commaText[from] == '"') {
            for (std::size_t q = commaText.find('"', from + 1); q != std::string::npos;
                 q = commaText.find('"', q + 1)) {
                if (q + 1 == commaText.size() || commaText[q + 1] == ',') {
                    names.push_back(commaText.substr(from + 1, q - from - 1));
                    next = q + 1 == commaText.size() ? std::string::npos : q + 1;
                    quoted = true;
                    break;
                }
            }
        }
        if (!quoted) {
            next = commaText.find(',', from);
            names.push_back(commaText.substr(
                from, next == std::string::npos ? std::string::npos : next - from));
        }
        if (next == std::string::npos) return names;
        from = next + 1;  // an empty remainder after a last comma is a name too
    }
}

std::string GetSerialPortNames() {
    std::vector<std::string> names;
    for (TSystemPort& port : ListSystemPorts()) names.push_back(std::move(port.Name));
    for (std::string& extra : ExtraPortNames()) {
        if (std::find(names.begin(), names.end(), extra) == names.end()) {
            names.push_back(std::move(extra));
        }
    }
    std::string text;
    for (const std::string& name : names) {
        if (!text.empty()) text += ',';
        text += Quoted(name);
    }
    return text;
}
