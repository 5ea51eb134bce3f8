#include "settings/settings_text.h"

#include <vector>

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

// The character an escape stands for; '\0' when the escape is not one of ours.
char Escaped(char c) {
    switch (c) {
        case '"':
            return '"';
        case '\\':
            return '\\';
        case 'n':
            return '\n';
        case 'r':
            return '\r';
        case 't':
            return '\t';
        default:
            return '\0';
    }
}

// A quoted value: false when the closing quote is missing or something but blanks follows it.
bool ParseQuoted(std::string_view text, std::string& value) {
    std::size_t i = 1;  // after the opening quote
    for (; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            const char meant = Escaped(text[i + 1]);
            if (meant != '\0') {
                value += meant;
                ++i;
                continue;
            }
        }
        value += text[i];
    }
    if (i >= text.size()) return false;
    return Trimmed(text.substr(i + 1)).empty();
}

// An unquoted value: its comma-separated pieces, each trimmed, joined again by ','.
std::string ParsePlain(std::string_view text) {
    std::string value;
    for (;;) {
        const std::size_t comma = text.find(',');
        value += Trimmed(text.substr(0, comma));
        if (comma == std::string_view::npos) return value;
        value += ',';
        text.remove_prefix(comma + 1);
    }
}

}  // namespace

SettingsText ParseSettingsText(std::string_view text) {
    SettingsText result;
    std::string section;
    int lineNumber = 0;
    while (!text.empty()) {
        std::size_t end = text.find_first_of("\r\n");
        std::string_view line = text.substr(0, end);
        if (end == std::string_view::npos) {
            text = {};
        } else {
            if (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++end;
            text.remove_prefix(end + 1);
        }
        ++lineNumber;
        line = Trimmed(line);
        if (line.empty() || line.front() == ';' || line.front() == '#') continue;
        const bool understood = [&] {
            if (line.find('\0') != std::string_view::npos) return false;
            if (line.front() == '[') {
                if (line.back() != ']' || line.size() < 2) return false;
                section = std::string(Trimmed(line.substr(1, line.size() - 2)));
                return true;
            }
            const std::size_t equals = line.find('=');
            if (equals == std::string_view::npos || equals == 0) return false;
            const std::string_view key = Trimmed(line.substr(0, equals));
            const std::string_view raw = Trimmed(line.substr(equals + 1));
            std::string value;
            if (!raw.empty() && raw.front() == '"') {
                if (!ParseQuoted(raw, value)) return false;
            } else {
                value = ParsePlain(raw);
            }
            if (section == "firmware" && key == "passphrase") result.passphrase = std::move(value);
            if (section == "firmware" && key == "server_host") result.serverHost = std::move(value);
            if (section == "firmware" && key == "public_key") result.publicKey = std::move(value);
            if (section == "firmware" && key == "ca_file") result.caFile = std::move(value);
            if (section == "history" && key == "history") result.history = std::move(value);
            if (section == "history" && key == "history_url") result.historyUrl = std::move(value);
            return true;
        }();
        if (!understood && result.badLine == 0) result.badLine = lineNumber;
    }
    return result;
}
