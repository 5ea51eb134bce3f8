/*
 * Tests the RC4 component in four areas: the first call after keying against published keystreams,
 * the fixed class values, how Rewind, re-keying and Wipe move the state and saved tables, and
 * which key lengths are accepted. Keystream encrypts zero bytes, so its output is the keystream
 * itself. The Rc4State fixture keys with the 16-byte key 01..10 before each test. Comparing
 * StateTable with SavedTable shows whether a call has moved the working state away from the one
 * saved at keying.
 */
#include "crypto/components/rc4_cipher.h"

#include <gtest/gtest.h>

#include <QVariant>
#include <string>
#include <vector>

#include "known_answers.h"
#include "test_bytes.h"
#include "support/expect_throw.h"

namespace {

// Byte i is i+1 cast to uint8_t, so lengths past 255 wrap: KeyOf(300) continues 00, 01, ... after
// FF.
std::vector<std::uint8_t> KeyOf(std::size_t bytes) {
    std::vector<std::uint8_t> key(bytes);
    for (std::size_t i = 0; i < bytes; ++i) key[i] = static_cast<std::uint8_t>(i + 1);
    return key;
}

// Encrypts `count` zero bytes in one call: the keystream itself.
std::string Keystream(TRc4Cipher& cipher, std::size_t count) {
    std::string zeros(count, '\0');
    auto* p = reinterpret_cast<std::uint8_t*>(zeros.data());
    // Input and output are one buffer, so this relies on in-place encryption.
    cipher.EncryptBytes(p, p, count);
    return zeros;
}

class Rc4Rfc6229 : public testing::TestWithParam<Rc4Vector> {};

TEST_P(Rc4Rfc6229, FirstCallAfterKeyingIsStandardKeystream) {
    const auto key = KeyOf(GetParam().keyBits / 8);
    TRc4Cipher cipher;
    cipher.InitKey(key.data(), GetParam().keyBits, nullptr);
    const std::string stream = Keystream(cipher, 32);
    EXPECT_EQ(ToHex(stream.substr(0, 16)), GetParam().offset0);
    EXPECT_EQ(ToHex(stream.substr(16, 16)), GetParam().offset16);
}

INSTANTIATE_TEST_SUITE_P(Vectors, Rc4Rfc6229, testing::ValuesIn(kRfc6229),
                         [](const auto& info) { return std::to_string(info.param.keyBits); });

class Rc4State : public testing::Test {
  protected:
    void SetUp() override { cipher.InitKey(key.data(), 128, nullptr); }
    std::vector<std::uint8_t> key = KeyOf(16);
    TRc4Cipher cipher;
};

// Setters and Qt property writes are ignored, and the values stay 19, RC4 and 2048 whichever path
// reads them.
TEST(Rc4ClassValues, AreFixedWhateverIsWritten) {
    TRc4Cipher cipher;
    cipher.SetId(5);
    cipher.SetAlgorithm("DES");
    cipher.SetMaxKeySize(64);
    cipher.setProperty("Id", 7);
    cipher.setProperty("Algorithm", QVariant::fromValue(std::string("DES")));
    EXPECT_EQ(cipher.Id(), 19);
    EXPECT_EQ(cipher.Algorithm(), "RC4");
    EXPECT_EQ(cipher.MaxKeySize(), 2048);
    EXPECT_EQ(cipher.property("Id").toInt(), 19);
    EXPECT_EQ(cipher.property("MaxKeySize").toInt(), 2048);
    EXPECT_EQ(cipher.property("Algorithm").value<std::string>(), "RC4");
}

TEST(Rc4Lifecycle, CreationLeavesUnkeyedWithWipedTables) {
    TRc4Cipher cipher;
    EXPECT_FALSE(cipher.Keyed());
    for (auto b : cipher.StateTable()) ASSERT_EQ(b, 0xFF);
    for (auto b : cipher.SavedTable()) ASSERT_EQ(b, 0xFF);
}

// Ten bytes in one call are compared with five plus five after Rewind. Only the first five agree,
// so a second call does not continue the first one's keystream.
TEST_F(Rc4State, OneCallAndTwoCallsShareOnlyTheFirstPart) {
    const std::string one = Keystream(cipher, 10);
    cipher.Rewind();
    const std::string first = Keystream(cipher, 5);
    const std::string second = Keystream(cipher, 5);
    EXPECT_EQ(first, one.substr(0, 5));
    EXPECT_NE(second, one.substr(5, 5)) << "each call must restart i and j at 0";
}

// Three more calls move the state table away from the saved one. Rewind copies the saved table
// back, so the next 40 bytes repeat the first call and the cipher stays keyed.
TEST_F(Rc4State, RewindReturnsToTheStateAfterKeying) {
    const std::string firstCall = Keystream(cipher, 40);
    for (int n = 0; n < 3; ++n) Keystream(cipher, 17);
    EXPECT_NE(cipher.StateTable(), cipher.SavedTable());
    cipher.Rewind();
    EXPECT_EQ(cipher.StateTable(), cipher.SavedTable());
    EXPECT_EQ(Keystream(cipher, 40), firstCall);
    EXPECT_TRUE(cipher.Keyed());
}

// Re-keying after use must rebuild both tables from the key alone, matching a cipher that was
// never used.
TEST_F(Rc4State, KeyingTwiceEqualsKeyingOnce) {
    Keystream(cipher, 100);
    cipher.InitKey(key.data(), 128, nullptr);
    TRc4Cipher fresh;
    fresh.InitKey(key.data(), 128, nullptr);
    EXPECT_EQ(cipher.StateTable(), fresh.StateTable());
    EXPECT_EQ(cipher.SavedTable(), fresh.SavedTable());
}

// After Wipe, EncryptBytes must throw without writing to buf or altering the wiped table.
TEST_F(Rc4State, WipeFillsBothTablesAndUnkeys) {
    Keystream(cipher, 8);
    cipher.Wipe();
    EXPECT_FALSE(cipher.Keyed());
    for (auto b : cipher.StateTable()) ASSERT_EQ(b, 0xFF);
    for (auto b : cipher.SavedTable()) ASSERT_EQ(b, 0xFF);
    std::uint8_t buf[4] = {1, 2, 3, 4};
    EXPECT_THROW_MSG(cipher.EncryptBytes(buf, buf, sizeof buf), ECipherError, "Cipher not initialized");
    EXPECT_EQ(buf[0], 1) << "a refused call must not touch the output";
    for (auto b : cipher.StateTable()) ASSERT_EQ(b, 0xFF);
}

// With a zero count, the null pointers must not be dereferenced and the state must not change.
TEST_F(Rc4State, ZeroCountDoesNothing) {
    const auto before = cipher.StateTable();
    cipher.DecryptBytes(nullptr, nullptr, 0);
    EXPECT_EQ(cipher.StateTable(), before);
}

TEST_F(Rc4State, EncryptAndDecryptAreTheSameOperation) {
    const std::string plain = "The quick brown fox";
    std::string out(plain.size(), '\0');
    cipher.EncryptBytes(reinterpret_cast<const std::uint8_t*>(plain.data()),
                        reinterpret_cast<std::uint8_t*>(out.data()), plain.size());
    cipher.Rewind();
    auto* p = reinterpret_cast<std::uint8_t*>(out.data());
    cipher.DecryptBytes(p, p, out.size());
    EXPECT_EQ(out, plain);
}

// Key scheduling takes the key cyclically over 256 positions, so the 32-byte key repeated to 64
// bytes picks the same byte at each position.
TEST(Rc4Key, RepeatedKeyGivesTheSameTable) {
    std::vector<std::uint8_t> key = KeyOf(32);
    std::vector<std::uint8_t> twice = key;
    twice.insert(twice.end(), key.begin(), key.end());
    TRc4Cipher a, b;
    a.InitKey(key.data(), 256, nullptr);
    b.InitKey(twice.data(), 512, nullptr);
    EXPECT_EQ(a.StateTable(), b.StateTable());
}

struct KeySizeCase {
    std::size_t bits;
    bool valid;
};

class Rc4KeySize : public testing::TestWithParam<KeySizeCase> {};

// 4 bits passes the generic check but holds no whole key byte: refused as well.
TEST_P(Rc4KeySize, ChecksTheLength) {
    const auto key = KeyOf(300);
    TRc4Cipher cipher;
    cipher.InitKey(key.data(), 128, nullptr);  // keyed before, so a refusal must unkey
    if (GetParam().valid) {
        EXPECT_NO_THROW(cipher.InitKey(key.data(), GetParam().bits, nullptr));
        EXPECT_TRUE(cipher.Keyed());
        return;
    }
    EXPECT_THROW_MSG(cipher.InitKey(key.data(), GetParam().bits, nullptr), ECipherError, "Invalid key size");
    EXPECT_FALSE(cipher.Keyed());
    for (auto b : cipher.StateTable()) ASSERT_EQ(b, 0xFF);
}

// Accepted: 8, 12, 256 and 2048. Refused: 0, 4, 7, 250, and 2052, which is above the 2048
// MaxKeySize.
INSTANTIATE_TEST_SUITE_P(Lengths, Rc4KeySize,
                         testing::Values(KeySizeCase{0, false}, KeySizeCase{4, false},
                                         KeySizeCase{7, false}, KeySizeCase{8, true},
                                         KeySizeCase{12, true}, KeySizeCase{250, false},
                                         KeySizeCase{256, true}, KeySizeCase{2048, true},
                                         KeySizeCase{2052, false}),
                         [](const auto& info) { return std::to_string(info.param.bits); });

}  // namespace
