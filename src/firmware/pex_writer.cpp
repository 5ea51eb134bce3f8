#include "firmware/pex_writer.h"

#include "crypto/rc4_cipher.h"
#include "crypto/sha256_hash.h"

namespace {
constexpr char kLineEnd[] = "\r\n";
}

std::vector<std::string> EncryptPexLines(const std::vector<std::string>& recordTexts,
                                         const std::string& passphrase) {
    TRc4Cipher cipher;
    cipher.InitFromPassphrase(passphrase, TSha256Hash::Class());
    std::vector<std::string> lines;
    lines.reserve(recordTexts.size());
    for (const auto& text : recordTexts) lines.push_back(cipher.EncryptText(text));
    cipher.Wipe();
    return lines;
}

std::string EncodePexText(const std::vector<std::string>& recordTexts,
                          const std::string& passphrase) {
    std::string content;
    for (const auto& line : EncryptPexLines(recordTexts, passphrase)) {
        content += line;
        content += kLineEnd;
    }
    return content;
}
