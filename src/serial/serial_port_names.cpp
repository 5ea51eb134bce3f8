// The system's serial ports as one comma-separated text. The list comes from
// libserialport; the I/O itself does not use it, because it refuses pseudo-terminals.
#include <libserialport.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "serial/serial_line.h"

namespace {

// Environment variable whose comma-separated names are added to the ports the system lists.
constexpr const char* kExtraPortsVariable = "QUENMAR_SERIAL_PORTS";

// Quotes are needed for a space, a control byte, DEL, a comma or a double quote; bytes above 0x7F
// pass.
bool NeedsQuotes(const std::string& name) {
    return std::any_of(name.begin(), name.end(), [](char c) {
        unsigned char u = static_cast<unsigned char>(c);
        return u <= ' ' || u == 0x7F || c == ',' || c == '"';
    });
}

std::string Quoted(const std::string& name) {
    return NeedsQuotes(name) ? "\"" + name + "\"" : name;
}

// Empty when listing fails; empty names are skipped, and the library's list is freed once the
// names are copied.
std::vector<std::string> SystemPortNames() {
    std::vector<std::string> names;
    sp_port** ports = nullptr;
    if (sp_list_ports(&ports) != SP_OK) return names;
    for (sp_port** p = ports; *p != nullptr; ++p) {
        const char* name = sp_get_port_name(*p);
        if (name != nullptr && *name != '\0') names.emplace_back(name);
    }
    sp_free_port_list(ports);
    return names;
}

// Splits at commas without trimming; empty pieces are dropped, so "a,,b," gives a and b.
std::vector<std::string> ExtraPortNames() {
    std::vector<std::string> names;
    const char* value = std::getenv(kExtraPortsVariable);
    if (value == nullptr) return names;
    std::string text = value;
    std::size_t from = 0;
    while (from <= text.size()) {
        std::size_t comma = text.find(',', from);
        if (comma == std::string::npos) comma = text.size();
        if (comma > from) names.push_back(text.substr(from, comma - from));
        from = comma + 1;
    }
    return names;
}

}  // namespace

// An extra is appended only when it is not already present, compared exactly as written, so system
// a,b with variable b,c,c gives "a,b,c".
std::string GetSerialPortNames() {
    std::vector<std::string> names = SystemPortNames();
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
