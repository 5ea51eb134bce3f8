#include "crypto/secure_wipe.h"

#include <cstring>

void SecureWipe(void* data, std::size_t count, std::uint8_t value) {
    if (count == 0) return;
#if defined(_MSC_VER) && !defined(__clang__)
    // No inline assembly here: volatile stores are kept by the compiler's own rules.
    auto* bytes = static_cast<volatile unsigned char*>(data);
    for (std::size_t i = 0; i < count; ++i) bytes[i] = value;
#else
    std::memset(data, value, count);
    // The empty asm claims to read the buffer through `data`, so the memset above is
    // observable and cannot be dropped as a dead store, even after inlining.
    __asm__ __volatile__("" : : "r"(data) : "memory");
#endif
}
