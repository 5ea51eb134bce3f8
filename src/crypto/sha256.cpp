/*
 * SHA-256 engine. Start loads the initial hash words, Feed gathers bytes into a 64-byte block and
 * compresses each full block, and Finish pads, appends the 64-bit bit length and writes the
 * 32-byte digest. The running state is the eight hash words, the bit length split into two 32-bit
 * halves, the block buffer and index_, the count of buffered bytes. Compress always clears the
 * buffer and resets index_, and Finish relies on that after its extra block. Wipe clears every
 * field through SecureWipe.
 */
#include "crypto/sha256.h"

#include <algorithm>

#include "crypto/secure_wipe.h"

namespace {

// The standard's initial hash words, loaded by Start.
constexpr std::array<std::uint32_t, 8> kInitialHash = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// One constant for each of the 64 rounds of Compress.
constexpr std::array<std::uint32_t, 64> kRoundConstants = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

constexpr std::size_t kBlockBytes = 64;
constexpr std::size_t kLengthBytes = 8;  // the big-endian bit length closing the last block
constexpr std::uint8_t kPadStart = 0x80;

constexpr std::uint32_t Rotr(std::uint32_t x, int n) {
    // Every call here uses an n from 2 to 25, so neither shift reaches 32.
    return (x >> n) | (x << (32 - n));
}

// Most significant byte first: 0x01020304 is written as 01 02 03 04.
void PutBigEndian32(std::uint32_t value, std::uint8_t* out) {
    out[0] = static_cast<std::uint8_t>(value >> 24);
    out[1] = static_cast<std::uint8_t>(value >> 16);
    out[2] = static_cast<std::uint8_t>(value >> 8);
    out[3] = static_cast<std::uint8_t>(value);
}

}  // namespace

void Sha256::Start() {
    // Wipes first so the length halves and index_ start at zero for the new message.
    Wipe();
    hash_ = kInitialHash;
}

void Sha256::Wipe() {
    SecureWipe(&lengthHigh_, sizeof lengthHigh_);
    SecureWipe(&lengthLow_, sizeof lengthLow_);
    SecureWipe(&index_, sizeof index_);
    SecureWipe(hash_.data(), sizeof hash_);
    SecureWipe(buffer_.data(), buffer_.size());
}

void Sha256::Feed(const std::uint8_t* data, std::size_t count) {
    // Returning early leaves the length and the buffer unchanged for an empty piece.
    if (count == 0) return;
    const std::uint64_t length =
        ((std::uint64_t{lengthHigh_} << 32) | lengthLow_) + static_cast<std::uint64_t>(count) * 8;
    lengthHigh_ = static_cast<std::uint32_t>(length >> 32);
    lengthLow_ = static_cast<std::uint32_t>(length);
    while (count > 0) {
        // Takes only what fits in the current block. With index_ at 60 and a count of 10, 4 bytes
        // complete the block, Compress resets index_, and 6 bytes start the next block.
        const std::size_t take = std::min(count, kBlockBytes - index_);
        std::copy_n(data, take, buffer_.data() + index_);
        index_ += take;
        data += take;
        count -= take;
        if (index_ == kBlockBytes) Compress();
    }
}

void Sha256::Finish(std::uint8_t* digest) {
    buffer_[index_++] = kPadStart;
    // The 0x80 byte and the 8-byte length need 9 free bytes. A 55-byte message leaves index_ at 56
    // after the pad and fits in one block. A 56-byte message leaves 57, so the length goes into an
    // extra block.
    if (index_ > kBlockBytes - kLengthBytes) {
        // Fewer than 9 bytes were free: the length goes into one extra block.
        std::fill(buffer_.begin() + index_, buffer_.end(), 0);
        Compress();
    }
    // After an extra block, Compress has reset index_ to 0, so this zeroes the whole block up to
    // the length field.
    std::fill(buffer_.begin() + index_, buffer_.end() - kLengthBytes, 0);
    PutBigEndian32(lengthHigh_, buffer_.data() + kBlockBytes - 8);
    PutBigEndian32(lengthLow_, buffer_.data() + kBlockBytes - 4);
    Compress();
    for (std::size_t k = 0; k < hash_.size(); ++k) PutBigEndian32(hash_[k], digest + 4 * k);
    // Leaves no hash words, length or buffer behind, so a new message needs Start.
    Wipe();
}

void Sha256::Compress() {
    std::array<std::uint32_t, 64> w;
    for (std::size_t t = 0; t < 16; ++t) {
        // Reads the block as sixteen big-endian words.
        w[t] = (std::uint32_t{buffer_[4 * t]} << 24) | (std::uint32_t{buffer_[4 * t + 1]} << 16) |
               (std::uint32_t{buffer_[4 * t + 2]} << 8) | std::uint32_t{buffer_[4 * t + 3]};
    }
    for (std::size_t t = 16; t < 64; ++t) {
        const std::uint32_t s0 = Rotr(w[t - 15], 7) ^ Rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
        const std::uint32_t s1 = Rotr(w[t - 2], 17) ^ Rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
        // Expands the schedule from the sixteen block words to 64 words.
        w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    std::uint32_t a = hash_[0], b = hash_[1], c = hash_[2], d = hash_[3];
    std::uint32_t e = hash_[4], f = hash_[5], g = hash_[6], h = hash_[7];
    for (std::size_t t = 0; t < 64; ++t) {
        const std::uint32_t sum1 = Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25);
        const std::uint32_t choose = (e & f) ^ (~e & g);
        const std::uint32_t t1 = h + sum1 + choose + kRoundConstants[t] + w[t];
        const std::uint32_t sum0 = Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22);
        const std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
        const std::uint32_t t2 = sum0 + majority;
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // Adds the round results into the running hash words, modulo 2^32.
    hash_[0] += a;
    hash_[1] += b;
    hash_[2] += c;
    hash_[3] += d;
    hash_[4] += e;
    hash_[5] += f;
    hash_[6] += g;
    hash_[7] += h;
    // The block and its schedule are message material; they do not outlive the round.
    SecureWipe(w.data(), sizeof w);
    SecureWipe(buffer_.data(), buffer_.size());
    // Marks the buffer empty for the next Feed or for Finish.
    index_ = 0;
}
