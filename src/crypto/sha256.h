// SHA-256 as in FIPS 180-4, in plain C++ (no component model, no toolkit).
//
// Start loads the initial hash words; Feed takes pieces of any size; Finish pads, writes
// the 32-byte digest big-endian and wipes. The block buffer and the message schedule are
// cleared after each compression, and Wipe (also run by the destructor) clears every
// field with writes the compiler keeps. Feed or Finish without a Start before them is the
// caller's fault: the hash component checks that. One thread at a time; no locks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

class Sha256 {
  public:
    static constexpr std::size_t kDigestBytes = 32;

    Sha256() { Wipe(); }
    ~Sha256() { Wipe(); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void Start();
    void Feed(const std::uint8_t* data, std::size_t count);
    // `digest` must hold kDigestBytes bytes.
    void Finish(std::uint8_t* digest);
    void Wipe();

  private:
    void Compress();

    std::uint32_t lengthHigh_ = 0;  // message length in bits, high word
    std::uint32_t lengthLow_ = 0;   // message length in bits, low word
    std::size_t index_ = 0;         // bytes in buffer_, 0..63
    std::array<std::uint32_t, 8> hash_{};
    std::array<std::uint8_t, 64> buffer_{};
};
