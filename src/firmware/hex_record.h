// Checking one decrypted ".pex" line as an Intel HEX record text. Pure code.
//
// Record text, characters counted from 1, N the count byte:
//   1 ':'   2-3 count N   4-7 address (high byte first)   8-9 type
//   10..9+2N data   10+2N..11+2N checksum; exactly 11 + 2N characters.
// Hex digits may be upper or lower case; any other character counts as 0 and is no
// error in itself. The checksum makes all N + 5 bytes add up to 0 modulo 256.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

// Value of one hex digit: '0'-'9' 0-9, 'A'-'F' and 'a'-'f' 10-15, anything else 0.
std::uint8_t HexDigitValue(char c);

// 16 * HexDigitValue(high) + HexDigitValue(low).
std::uint8_t HexToByte(char high, char low);

constexpr std::uint8_t kRecordTypeData = 0x00;
constexpr std::size_t kMaxRecordBytes = 255 + 5;  // count, address (2), type, data, checksum

// The outcome of the three checks on one record text. Several checks may fail on one
// text; every flag is set independently.
struct RecordCheck {
    bool formatError = false;    // the text does not begin with ':' (or is empty)
    bool lengthError = false;    // the length is not 2N + 11
    bool checksumError = false;  // the N + 5 bytes do not add up to 0
    // The text holds at least 2N + 11 characters, so all N + 5 bytes were read. A text
    // shorter than its count announces has no checksum check and no effect: it has
    // already failed the length check, and nothing is read past its end.
    bool complete = false;
    std::uint8_t count = 0;                             // N
    std::uint16_t address = 0;                          // 16-bit address field
    std::uint8_t type = 0;                              // record type
    std::array<std::uint8_t, kMaxRecordBytes> bytes{};  // bytes[4 .. 4 + N) are the data

    bool Failed() const { return formatError || lengthError || checksumError; }
    const std::uint8_t* Data() const { return bytes.data() + 4; }
};

// Runs the format, length and checksum checks on `text`. Never reads past its end.
RecordCheck CheckRecordText(std::string_view text);
