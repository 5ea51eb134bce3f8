/*
 * Tests the SHA-256 component against published digests and against OpenSSL as an independent
 * oracle. It then checks the lifecycle: Start makes the hash keyed, Feed and Finish are refused
 * outside Start..Finish, and Finish unkeys it. Digest runs one Start, FeedText and Finish pass on
 * a fresh instance, while OracleDigest hashes the same message with EVP_Digest.
 */
#include "crypto/components/sha256_hash.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <QVariant>
#include <random>
#include <string>

#include "known_answers.h"
#include "test_bytes.h"
#include "support/expect_throw.h"

namespace {

std::string Digest(const std::string& message) {
    TSha256Hash hash;
    hash.Start();
    hash.FeedText(message);
    std::string digest(TSha256Hash::kDigestBytes, '\0');
    hash.Finish(reinterpret_cast<std::uint8_t*>(digest.data()));
    return digest;
}

// Sized to EVP_MAX_MD_SIZE, then trimmed to the length EVP_Digest reports, 32 bytes for SHA-256.
// EXPECT_EQ is used because ASSERT_* cannot appear in a function that returns a value.
std::string OracleDigest(const std::string& message) {
    std::string digest(EVP_MAX_MD_SIZE, '\0');
    unsigned int size = 0;
    EXPECT_EQ(
        EVP_Digest(message.data(), message.size(), reinterpret_cast<unsigned char*>(digest.data()),
                   &size, EVP_sha256(), nullptr),
        1);
    digest.resize(size);
    return digest;
}

class Sha256Vectors : public testing::TestWithParam<ShaVector> {};

TEST_P(Sha256Vectors, MatchPublishedDigest) {
    std::string hex = ToHex(Digest(GetParam().message));
    // ToHex separates bytes with spaces while the table digests are unbroken hex, so the spaces
    // are removed before comparing.
    std::erase(hex, ' ');
    EXPECT_EQ(hex, GetParam().digest);
}

INSTANTIATE_TEST_SUITE_P(Fips180, Sha256Vectors, testing::ValuesIn(kShaVectors),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Sha256, MillionAFedInOddPiecesMatches) {
    TSha256Hash hash;
    hash.Start();
    // 997 does not divide 64 or 1000000, so feeds end at shifting offsets inside blocks. 1003 full
    // pieces leave a last feed of 9 bytes.
    const std::string piece(997, 'a');
    std::size_t left = 1000000;
    while (left > 0) {
        const std::size_t n = std::min(left, piece.size());
        hash.Feed(reinterpret_cast<const std::uint8_t*>(piece.data()), n);
        left -= n;
    }
    std::uint8_t digest[32];
    hash.Finish(digest);
    EXPECT_EQ(ToHex(std::string(reinterpret_cast<char*>(digest), 32)),
              ToHex(FromHex("cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0")));
}

// Random messages of random lengths, fed in random pieces, against OpenSSL.
TEST(Sha256, MatchesOracleForRandomLengthsAndSplits) {
    // A fixed seed keeps the 300 rounds reproducible.
    std::mt19937 rng(20241217);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 300; ++round) {
        const std::size_t length = std::uniform_int_distribution<std::size_t>(0, 700)(rng);
        std::string message(length, '\0');
        for (char& c : message) c = static_cast<char>(byte(rng));

        TSha256Hash hash;
        hash.Start();
        std::size_t at = 0;
        while (at < length) {
            // A piece may be zero bytes or the whole remainder, so empty feeds and single-feed
            // messages both occur.
            const std::size_t n = std::uniform_int_distribution<std::size_t>(0, length - at)(rng);
            hash.Feed(reinterpret_cast<const std::uint8_t*>(message.data()) + at, n);
            at += n;
        }
        std::string digest(32, '\0');
        hash.Finish(reinterpret_cast<std::uint8_t*>(digest.data()));
        ASSERT_EQ(ToHex(digest), ToHex(OracleDigest(message))) << "length " << length;
    }
}

// Writes through setters and Qt properties are ignored, and the static class reports the same 256
// bits as the instance.
TEST(Sha256, ClassValuesAreFixed) {
    TSha256Hash hash;
    hash.SetId(1);
    hash.SetAlgorithm("MD5");
    hash.SetHashSize(128);
    hash.setProperty("HashSize", 160);
    EXPECT_EQ(hash.Id(), 28);
    EXPECT_EQ(hash.Algorithm(), "SHA256");
    EXPECT_EQ(hash.HashSize(), 256);
    EXPECT_EQ(hash.property("HashSize").toInt(), 256);
    EXPECT_EQ(TSha256Hash::Class().hashSize, 256);
}

TEST(Sha256, KeyedFromStartUntilFinish) {
    TSha256Hash hash;
    EXPECT_FALSE(hash.Keyed());
    hash.Start();
    EXPECT_TRUE(hash.Keyed());
    std::uint8_t digest[32];
    hash.Finish(digest);
    EXPECT_FALSE(hash.Keyed());
    hash.Start();
    hash.Wipe();
    EXPECT_FALSE(hash.Keyed());
}

// The second Start resets the state, so only "abc" counts.
TEST(Sha256, StartAgainDiscardsEarlierInput) {
    TSha256Hash hash;
    hash.Start();
    hash.FeedText("some earlier text");
    hash.Start();
    hash.FeedText("abc");
    std::string digest(32, '\0');
    hash.Finish(reinterpret_cast<std::uint8_t*>(digest.data()));
    EXPECT_EQ(digest, Digest("abc"));
}

// Feed and Finish outside Start..Finish are refused with the fixed text.
TEST(Sha256, UseBeforeStartIsRefused) {
    const std::uint8_t data[3] = {1, 2, 3};
    std::uint8_t digest[32] = {};
    auto expectRefused = [](auto&& call) {
        EXPECT_THROW_MSG(call(), EHashError, "Hash not initialized");
    };
    TSha256Hash fresh;
    expectRefused([&] { fresh.Feed(data, 3); });
    expectRefused([&] { fresh.Feed(data, 0); });
    expectRefused([&] { fresh.Finish(digest); });

    TSha256Hash finished;
    finished.Start();
    finished.Feed(data, 3);
    finished.Finish(digest);
    // again starts zeroed, so any write by the refused Finish would show.
    std::uint8_t again[32] = {};
    expectRefused([&] { finished.Finish(again); });
    for (auto b : again) ASSERT_EQ(b, 0) << "a refused Finish must not write";
}

// The 4-byte string has a NUL inside, so FeedText must hash by size rather than stop at the NUL.
TEST(Sha256, FeedTextAddsNoTerminator) {
    const std::string withNul("ab\0c", 4);
    EXPECT_EQ(ToHex(Digest(withNul)), ToHex(OracleDigest(withNul)));
}

}  // namespace
