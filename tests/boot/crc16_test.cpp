/*
 * Checks Crc16 against fixed answers: a table of named inputs with their expected sums, how the
 * count bounds the bytes read and returns the initial value when it is zero or negative, and that
 * other polynomial and initial arguments change the result.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "boot/boot.h"

namespace quenmar::boot {
namespace {

// Each case pairs a name, printed when its check fails, with input bytes and the sum expected
// under kCrcPolynomial and kCrcInitial.
struct CrcCase {
    const char* name;
    std::vector<std::uint8_t> data;
    std::uint16_t expected;
};

// Copies the characters as bytes with no terminating zero, so "123456789" gives nine bytes.
std::vector<std::uint8_t> Bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

TEST(BootCrc16Test, KnownAnswers) {
    const CrcCase cases[] = {
        {"check string", Bytes("123456789"), 0x31C3},
        {"128 fill bytes", std::vector<std::uint8_t>(128, 0xFF), 0xEDA9},
        {"128 zero bytes", std::vector<std::uint8_t>(128, 0x00), 0x0000},
        {"single A", Bytes("A"), 0x58E5},
        {"empty", {}, 0x0000},
    };
    for (const CrcCase& c : cases) {
        // The size is narrowed to the int32 count Crc16 takes; every case here is far below that
        // range.
        EXPECT_EQ(Crc16(c.data.data(), static_cast<std::int32_t>(c.data.size()), kCrcPolynomial,
                        kCrcInitial),
                  c.expected)
            << c.name;
    }
}

TEST(BootCrc16Test, CountLimitsTheBytesAndNonPositiveCountReturnsTheInitialValue) {
    const std::vector<std::uint8_t> data = Bytes("123456789xyz");
    // A count of 9 reads only "123456789" and ignores "xyz", so the sum matches the check-string
    // case above.
    EXPECT_EQ(Crc16(data.data(), 9, kCrcPolynomial, kCrcInitial), 0x31C3);
    EXPECT_EQ(Crc16(nullptr, 0, kCrcPolynomial, 0x1234), 0x1234);
    EXPECT_EQ(Crc16(data.data(), -5, kCrcPolynomial, 0xBEEF), 0xBEEF);
}

TEST(BootCrc16Test, InitialValueAndPolynomialAreHonoured) {
    const std::vector<std::uint8_t> data = Bytes("123456789");
    // CRC-16/IBM-3740 (initial 0xFFFF) and CRC-16/UMTS (polynomial 0x8005) share this code path.
    EXPECT_EQ(Crc16(data.data(), 9, 0x1021, 0xFFFF), 0x29B1);
    // The same nine bytes under another polynomial and initial value give sums other than 0x31C3.
    EXPECT_EQ(Crc16(data.data(), 9, 0x8005, 0x0000), 0xFEE8);
}

}  // namespace
}  // namespace quenmar::boot
