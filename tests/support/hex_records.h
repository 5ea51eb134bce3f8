// Intel HEX records for tests, built with their checksums.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

inline constexpr const char* kHexEndRecord = ":00000001FF";

// One record ":LLAAAATT<data>CC" in upper-case hex, with the checksum that makes it pass.
std::string HexRecord(std::uint8_t type, std::uint16_t address,
                      const std::vector<std::uint8_t>& data);

// `bytes` as data records from `start` on, `perRecord` bytes each (the last may be shorter),
// followed by the end record.
std::vector<std::string> HexDataRecords(const std::vector<std::uint8_t>& bytes, int perRecord = 16,
                                        std::uint16_t start = 0);

// The records of an Intel HEX file, without their line ends; blank lines are skipped.
std::vector<std::string> ReadHexRecords(const std::string& path);

// `count` bytes where byte i is f(i), for HexDataRecords.
template <class F>
std::vector<std::uint8_t> BytesOf(int count, F f) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(f(i));
    return bytes;
}

}  // namespace testsupport
