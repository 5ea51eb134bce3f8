/*
 * RC4 key schedule and keystream over the 256-byte permutation, with a copy of the keyed
 * permutation kept for Rewind.
 */
#include "crypto/rc4.h"

#include <utility>

#include "crypto/secure_wipe.h"

void Rc4::Key(const std::uint8_t* key, std::size_t keyBytes) {
    for (std::size_t i = 0; i < state_.size(); ++i) state_[i] = static_cast<std::uint8_t>(i);
    unsigned j = 0;
    for (std::size_t i = 0; i < state_.size(); ++i) {
        // Key bytes repeat in turn: with 32 key bytes, position 40 uses key[8]. A keyBytes of 0
        // would divide by zero.
        j = (j + state_[i] + key[i % keyBytes]) & 0xFF;
        std::swap(state_[i], state_[j]);
    }
    saved_ = state_;
}

void Rc4::Wipe() {
    SecureWipe(state_.data(), state_.size(), 0xFF);
    SecureWipe(saved_.data(), saved_.size(), 0xFF);
}

void Rc4::Crypt(const std::uint8_t* input, std::uint8_t* output, std::size_t count) {
    // Fresh indices on every call; only the permutation carries over.
    unsigned i = 0;
    unsigned j = 0;
    for (std::size_t n = 0; n < count; ++n) {
        // i starts at 1 on each call. So two 3-byte calls do not give the same output as one
        // 6-byte call over the same permutation, and writer and reader must split the data into
        // the same calls.
        i = (i + 1) & 0xFF;
        const std::uint8_t t = state_[i];
        j = (j + t) & 0xFF;
        state_[i] = state_[j];
        state_[j] = t;
        output[n] = input[n] ^ state_[(t + state_[i]) & 0xFF];
    }
}
