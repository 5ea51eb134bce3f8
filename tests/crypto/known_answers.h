// Published known-answer vectors shared by the tests of the algorithms and of the
// components built on them.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>

struct Rc4Vector {
    std::size_t keyBits;   // key is 01 02 03 ... of this length
    const char* offset0;   // keystream bytes 0..15
    const char* offset16;  // keystream bytes 16..31
};

inline void PrintTo(const Rc4Vector& v, std::ostream* os) {
    *os << v.keyBits << "-bit key";
}

// RFC 6229 section 2, keys 0x0102..., offsets 0 and 16.
inline const Rc4Vector kRfc6229[] = {
    {40, "b2 39 63 05 f0 3d c0 27 cc c3 52 4a 0a 11 18 a8",
     "69 82 94 4f 18 fc 82 d5 89 c4 03 a4 7a 0d 09 19"},
    {56, "29 3f 02 d4 7f 37 c9 b6 33 f2 af 52 85 fe b4 6b",
     "e6 20 f1 39 0d 19 bd 84 e2 e0 fd 75 20 31 af c1"},
    {64, "97 ab 8a 1b f0 af b9 61 32 f2 f6 72 58 da 15 a8",
     "82 63 ef db 45 c4 a1 86 84 ef 87 e6 b1 9e 5b 09"},
    {80, "ed e3 b0 46 43 e5 86 cc 90 7d c2 18 51 70 99 02",
     "03 51 6b a7 8f 41 3b eb 22 3a a5 d4 d2 df 67 11"},
    {128, "9a c7 cc 9a 60 9d 1e f7 b2 93 28 99 cd e4 1b 97",
     "52 48 c4 95 90 14 12 6a 6e 8a 84 f1 1d 1a 9e 1c"},
    {192, "05 95 e5 7f e5 f0 bb 3c 70 6e da c8 a4 b2 db 11",
     "df de 31 34 4a 1a f7 69 c7 4f 07 0a ee 9e 23 26"},
    {256, "ea a6 bd 25 88 0b f9 3d 3f 5d 1e 4c a2 61 1d 91",
     "cf a4 5c 9f 7e 71 4b 54 bd fa 80 02 7c b1 43 80"},
};

struct ShaVector {
    const char* name;
    std::string message;
    const char* digest;
};

inline void PrintTo(const ShaVector& v, std::ostream* os) {
    *os << v.name;
}

// FIPS 180-4 examples, plus messages at the padding boundaries (55 bytes leave room for
// the length in the same block, 56 and 64 need one more).
inline const ShaVector kShaVectors[] = {
    {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"two_blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"a55", std::string(55, 'a'),
     "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
    {"a56", std::string(56, 'a'),
     "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
    {"a64", std::string(64, 'a'),
     "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
    {"million_a", std::string(1000000, 'a'),
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};
