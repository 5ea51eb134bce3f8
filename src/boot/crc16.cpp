/*
 * Computes an MSB-first CRC-16 over a byte buffer, shifting one bit at a time, with no final XOR.
 */
#include "boot/boot.h"

namespace quenmar::boot {

std::uint16_t Crc16(const std::uint8_t* data, std::int32_t count, std::uint16_t polynomial,
                    std::uint16_t initial) {
    std::uint16_t crc = initial;
    // A count of zero or less returns `initial` unchanged.
    for (std::int32_t i = 0; i < count; ++i) {
        crc ^= static_cast<std::uint16_t>(data[i] << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000u) ? static_cast<std::uint16_t>((crc << 1) ^ polynomial)
                                  : static_cast<std::uint16_t>(crc << 1);
        }
    }
    return crc;
}

}  // namespace quenmar::boot
