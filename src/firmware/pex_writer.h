// Writing ".pex" firmware files: the inverse of the loader's decryption.
//
// A fresh RC4 line cipher is keyed from the passphrase (SHA-256 digest, 256-bit key) and each
// record text is encrypted by one EncryptText call, in order; each result is one line.
// The passphrase is used for keying only and never copied into a result or message.
#pragma once

#include <string>
#include <vector>

// The Base64 lines (without line ends) for `recordTexts`, in order. An empty record
// text gives an empty line, which the loader rejects; callers that want to refuse such
// input check for it first.
std::vector<std::string> EncryptPexLines(const std::vector<std::string>& recordTexts,
                                         const std::string& passphrase);

// The ".pex" file content for `recordTexts`: EncryptPexLines, each line followed by
// CR LF.
std::string EncodePexText(const std::vector<std::string>& recordTexts,
                          const std::string& passphrase);
