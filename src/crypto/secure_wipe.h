// Overwriting secrets in a way the optimiser keeps.
//
// A plain memset on a buffer that is about to die is a dead store the compiler may
// remove. SecureWipe writes through memset and then tells the compiler the memory
// was read, so the write must happen. Use it for every buffer that held key material.
#pragma once

#include <cstddef>
#include <cstdint>

// Sets `count` bytes at `data` to `value`. The write is never optimised away.
// `data` may be null only when `count` is 0. Thread-safe for distinct buffers.
void SecureWipe(void* data, std::size_t count, std::uint8_t value = 0);
