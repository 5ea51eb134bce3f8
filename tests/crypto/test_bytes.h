// Small helpers the crypto tests share: hex text to bytes and back.
#pragma once

#include <cstdint>
#include <string>

// Reads hex digits in pairs, high nibble first, and skips any other character, so "66 6f" and
// "666F" give the same two bytes. A trailing odd digit is dropped.
inline std::string FromHex(const std::string& hex) {
    std::string bytes;
    int high = -1;
    for (char c : hex) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;  // spaces between bytes
        if (high < 0) {
            high = v;
        } else {
            bytes.push_back(static_cast<char>(high * 16 + v));
            high = -1;
        }
    }
    return bytes;
}

// Writes each byte as two lowercase digits, with single spaces between bytes, the format the test
// tables use.
inline std::string ToHex(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : bytes) {
        if (!hex.empty()) hex.push_back(' ');
        hex.push_back(kDigits[b >> 4]);
        hex.push_back(kDigits[b & 15]);
    }
    return hex;
}
