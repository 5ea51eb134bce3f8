#include "firmware/hex_record.h"

namespace {

constexpr char kStartCode = ':';
constexpr std::size_t kFixedChars = 11;  // ':' + count, address, type and checksum digits

// Character at 1-based position `pos`, or '\0' (worth 0) past the end of the text.
char CharAt(std::string_view text, std::size_t pos) {
    return pos >= 1 && pos <= text.size() ? text[pos - 1] : '\0';
}

std::uint8_t ByteAt(std::string_view text, std::size_t pos) {
    return HexToByte(CharAt(text, pos), CharAt(text, pos + 1));
}

}  // namespace

std::uint8_t HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    return 0;
}

std::uint8_t HexToByte(char high, char low) {
    return static_cast<std::uint8_t>(16 * HexDigitValue(high) + HexDigitValue(low));
}

RecordCheck CheckRecordText(std::string_view text) {
    RecordCheck check;
    check.formatError = text.empty() || text[0] != kStartCode;

    check.count = ByteAt(text, 2);
    const std::size_t expected = 2 * std::size_t{check.count} + kFixedChars;
    check.lengthError = text.size() != expected;
    check.complete = text.size() >= expected;
    if (!check.complete) return check;

    // A longer text still has its first N + 5 bytes checked; the extra characters only
    // fail the length check.
    const std::size_t byteCount = std::size_t{check.count} + 5;
    unsigned sum = 0;
    for (std::size_t i = 0; i < byteCount; ++i) {
        check.bytes[i] = ByteAt(text, 2 * i + 2);
        sum += check.bytes[i];
    }
    check.checksumError = (sum & 0xFF) != 0;
    check.address = static_cast<std::uint16_t>(256 * check.bytes[1] + check.bytes[2]);
    check.type = check.bytes[3];
    return check;
}
