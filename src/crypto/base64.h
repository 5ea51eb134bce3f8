// Base64 codec for the line cipher. Bytes are bytes: a std::string is a byte string
// with its own length, any byte value may occur and no character set is converted.
//
// The encoder is standard padded Base64. The decoder never fails; its rules decide
// what a damaged line turns into:
//  - input is taken in whole groups of four; 1 to 3 trailing characters are ignored;
//  - each position of a group has a slot value; alphabet letters set it to 0..63 and
//    '=' sets it to 255; any other character leaves the slot as the previous group of
//    the same call left it (every slot starts at 0 at the start of a call);
//  - a group gives A = s0<<2 | s1>>4, then B = s1<<4 | s2>>2 unless s2 is 255, then
//    C = s2<<6 | s3 unless s2 or s3 is 255, each cut to 8 bits. A group that ends
//    early shortens the output there, and decoding goes on with the next group.
// All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Characters EncodeBase64 writes for `count` input bytes: 4 * ((count + 2) / 3).
constexpr std::size_t Base64EncodedSize(std::size_t count) {
    return 4 * ((count + 2) / 3);
}
// Largest number of bytes DecodeBase64 writes for `count` characters: 3 * (count / 4).
constexpr std::size_t Base64DecodedCapacity(std::size_t count) {
    return 3 * (count / 4);
}

// Encodes `count` bytes from `input` into `output`, which must hold
// Base64EncodedSize(count) characters. Returns the number of characters written.
std::size_t EncodeBase64(const std::uint8_t* input, char* output, std::size_t count);

// Decodes `count` characters from `input` into `output`, which must hold
// Base64DecodedCapacity(count) bytes. Returns the number of bytes written, which is
// less than the capacity when groups hold '=' or characters are left over.
std::size_t DecodeBase64(const char* input, std::uint8_t* output, std::size_t count);

// Base64 text of the bytes of `text`.
std::string EncodeBase64Text(const std::string& text);

// Bytes decoded from `text` (cut to the number of bytes written).
std::string DecodeBase64Text(const std::string& text);
