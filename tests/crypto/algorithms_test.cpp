// RC4 and SHA-256 as plain algorithms, and the plain line cipher built on them: the code
// the firmware loader runs where the cipher components (and Qt) are absent.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "crypto/errors.h"
#include "crypto/line_cipher.h"
#include "crypto/rc4.h"
#include "crypto/sha256.h"
#include "known_answers.h"
#include "test_bytes.h"
#include "support/expect_throw.h"

namespace {

std::string Keystream(Rc4& rc4, std::size_t count) {
    std::string zeros(count, '\0');
    auto* p = reinterpret_cast<std::uint8_t*>(zeros.data());
    rc4.Crypt(p, p, count);
    return zeros;
}

class Rc4Vectors : public testing::TestWithParam<Rc4Vector> {};

TEST_P(Rc4Vectors, FirstCallAfterKeyIsStandardKeystream) {
    std::vector<std::uint8_t> key(GetParam().keyBits / 8);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i + 1);
    Rc4 rc4;
    rc4.Key(key.data(), key.size());
    const std::string stream = Keystream(rc4, 32);
    EXPECT_EQ(ToHex(stream.substr(0, 16)), GetParam().offset0);
    EXPECT_EQ(ToHex(stream.substr(16, 16)), GetParam().offset16);
}

INSTANTIATE_TEST_SUITE_P(Rfc6229, Rc4Vectors, testing::ValuesIn(kRfc6229),
                         [](const auto& info) { return std::to_string(info.param.keyBits); });

// Each call starts its indices afresh; only the permutation carries over, and Rewind
// brings back the one saved by Key.
TEST(Rc4, IndicesRestartOnEveryCallAndRewindRestoresTheKeyedState) {
    const std::uint8_t key[] = {1, 2, 3, 4, 5};
    Rc4 rc4;
    rc4.Key(key, sizeof key);
    const std::string one = Keystream(rc4, 10);
    rc4.Rewind();
    EXPECT_EQ(rc4.State(), rc4.Saved());
    const std::string first = Keystream(rc4, 5);
    const std::string second = Keystream(rc4, 5);
    EXPECT_EQ(first, one.substr(0, 5));
    EXPECT_NE(second, one.substr(5, 5));
}

TEST(Rc4, WipeFillsBothTables) {
    const std::uint8_t key[] = {9};
    Rc4 rc4;
    rc4.Key(key, sizeof key);
    rc4.Wipe();
    EXPECT_TRUE(
        std::all_of(rc4.State().begin(), rc4.State().end(), [](auto b) { return b == 0xFF; }));
    EXPECT_TRUE(
        std::all_of(rc4.Saved().begin(), rc4.Saved().end(), [](auto b) { return b == 0xFF; }));
}

class Sha256Vectors : public testing::TestWithParam<ShaVector> {};

// Whole message in one Feed, and again in pieces of 1, 63 and 64 bytes.
TEST_P(Sha256Vectors, MatchPublishedDigestWholeAndInPieces) {
    const std::string& message = GetParam().message;
    for (const std::size_t piece :
         {message.size(), std::size_t{1}, std::size_t{63}, std::size_t{64}}) {
        Sha256 sha;
        sha.Start();
        for (std::size_t at = 0; at < message.size(); at += std::max<std::size_t>(piece, 1)) {
            const std::size_t n = std::min(std::max<std::size_t>(piece, 1), message.size() - at);
            sha.Feed(reinterpret_cast<const std::uint8_t*>(message.data()) + at, n);
        }
        std::string digest(Sha256::kDigestBytes, '\0');
        sha.Finish(reinterpret_cast<std::uint8_t*>(digest.data()));
        std::string hex = ToHex(digest);
        std::erase(hex, ' ');
        EXPECT_EQ(hex, GetParam().digest) << "pieces of " << piece;
    }
}

INSTANTIATE_TEST_SUITE_P(Fips180, Sha256Vectors, testing::ValuesIn(kShaVectors),
                         [](const auto& info) { return std::string(info.param.name); });

// Known answers computed independently (Python hashlib and a textbook RC4): the key is
// the SHA-256 digest of "k7p3&", and each line continues on the permutation the line
// before it left.
TEST(Rc4LineCipher, EncryptsLineByLineAsTheFileFormatSays) {
    const std::string lines[] = {":10000000000102030405060708090A0B0C0D0E0F78", ":00000001FF"};
    const std::string expected[] = {"/zpGloq3vwcYZC4HjFO2YzJBAG3UqT5BhZqIXbYTR0vPVTwB2Jov93WFkA==",
                                    "WDvhzcmDUnljnAQ="};
    Rc4LineCipher writer("k7p3&");
    Rc4LineCipher reader("k7p3&");
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(writer.EncryptText(lines[i]), expected[i]);
        EXPECT_EQ(reader.DecryptText(expected[i]), lines[i]);
    }
}

TEST(Rc4LineCipher, WipedCipherRefusesAndHoldsNoKey) {
    Rc4LineCipher cipher("k7p3&");
    EXPECT_TRUE(cipher.Keyed());
    cipher.Wipe();
    EXPECT_FALSE(cipher.Keyed());
    EXPECT_TRUE(std::all_of(cipher.StateTable().begin(), cipher.StateTable().end(),
                            [](auto b) { return b == 0xFF; }));
    for (const std::string text : {"WDvhzcmDUnljnAQ=", ""}) {
        EXPECT_THROW_MSG(cipher.DecryptText(text), ECipherError, "Cipher not initialized");
    }
}

}  // namespace
