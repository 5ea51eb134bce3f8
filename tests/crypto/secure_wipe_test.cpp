/*
 * Checks that SecureWipe fills exactly the given range with the fill value, fills with zero by
 * default, and accepts a null pointer with zero length.
 */
#include "crypto/secure_wipe.h"

#include <gtest/gtest.h>

#include <array>

TEST(SecureWipe, FillsWithTheGivenValue) {
    std::array<std::uint8_t, 37> buf;
    buf.fill(0x5A);
    SecureWipe(buf.data() + 1, 35, 0xFF);
    EXPECT_EQ(buf.front(), 0x5A);
    EXPECT_EQ(buf.back(), 0x5A);
    for (std::size_t i = 1; i < 36; ++i) ASSERT_EQ(buf[i], 0xFF);
    SecureWipe(buf.data(), buf.size());
    for (auto b : buf) ASSERT_EQ(b, 0);
    SecureWipe(nullptr, 0);
}
