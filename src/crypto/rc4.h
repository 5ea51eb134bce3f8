// RC4 as the line cipher runs it, in plain C++ (no component model, no toolkit).
//
// Unlike a plain RC4 stream, the indices i and j live for one Crypt call only: every call
// starts them at 0 on the permutation the previous call left. The first call after Key
// therefore gives the standard RC4 keystream. Rewind restores the permutation saved right
// after Key; Wipe (also run by the destructor) fills both tables with 0xFF. One thread at
// a time; no locks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

class Rc4 {
  public:
    using Table = std::array<std::uint8_t, 256>;

    Rc4() { Wipe(); }
    ~Rc4() { Wipe(); }
    Rc4(const Rc4&) = delete;
    Rc4& operator=(const Rc4&) = delete;

    // The key schedule over `keyBytes` bytes at `key` (repeated in turn), then the
    // permutation is saved. keyBytes must be at least 1.
    void Key(const std::uint8_t* key, std::size_t keyBytes);
    // XORs `count` bytes from `input` with the keystream into `output` (may be the same
    // buffer), with fresh indices.
    void Crypt(const std::uint8_t* input, std::uint8_t* output, std::size_t count);
    void Rewind() { state_ = saved_; }
    void Wipe();

    // The working permutation and the copy saved right after Key.
    const Table& State() const { return state_; }
    const Table& Saved() const { return saved_; }

  private:
    Table state_;
    Table saved_;
};
