/*
 * Builds Intel HEX records for tests and reads them back. HexRecord writes the byte count, address
 * and type, then the data, all in upper-case hex. It ends with the checksum, the two's complement
 * of the low byte of the sum of all preceding bytes. HexDataRecords cuts a byte vector into data
 * records at rising addresses and appends the end record. ReadHexRecords splits a file into lines,
 * dropping CR line ends and blank lines.
 */
#include "support/hex_records.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "support/temp_dir.h"

namespace testsupport {

std::string HexRecord(std::uint8_t type, std::uint16_t address,
                      const std::vector<std::uint8_t>& data) {
    char field[16];
    // ":LLAAAATT" is 9 characters, which fits the 16-byte buffer with its terminator.
    std::snprintf(field, sizeof field, ":%02X%04X%02X", static_cast<unsigned>(data.size() & 0xFF),
                  static_cast<unsigned>(address), static_cast<unsigned>(type));
    std::string record = field;
    unsigned sum = static_cast<unsigned>(data.size()) + (address >> 8) + (address & 0xFF) + type;
    for (const std::uint8_t byte : data) {
        std::snprintf(field, sizeof field, "%02X", static_cast<unsigned>(byte));
        record += field;
        sum += byte;
    }
    // For the end record, 0 + 0 + 0 + 1 = 1 gives 0x100 - 1 = 0xFF, matching ":00000001FF". The
    // final & 0xFF turns a sum of 0 into "00" instead of "100".
    std::snprintf(field, sizeof field, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
    return record + field;
}

std::vector<std::string> HexDataRecords(const std::vector<std::uint8_t>& bytes, int perRecord,
                                        std::uint16_t start) {
    std::vector<std::string> records;
    // perRecord must be positive, since 0 would never advance at. For example, 40 bytes at 16 per
    // record give records of 16, 16 and 8 bytes at 0x0000, 0x0010 and 0x0020.
    for (std::size_t at = 0; at < bytes.size(); at += static_cast<std::size_t>(perRecord)) {
        const std::size_t n =
            std::min<std::size_t>(static_cast<std::size_t>(perRecord), bytes.size() - at);
        // The address is cut to 16 bits, so it wraps past 0xFFFF.
        records.push_back(HexRecord(0x00, static_cast<std::uint16_t>(start + at),
                                    {bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                     bytes.begin() + static_cast<std::ptrdiff_t>(at + n)}));
    }
    records.push_back(kHexEndRecord);
    return records;
}

std::vector<std::string> ReadHexRecords(const std::string& path) {
    std::istringstream in(ReadWholeFile(path));
    std::vector<std::string> records;
    for (std::string line; std::getline(in, line);) {
        // Dropping a trailing '\r' lets CRLF files give the same records as LF files.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) records.push_back(line);
    }
    return records;
}

}  // namespace testsupport
