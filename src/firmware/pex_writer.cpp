/*
 * Encrypts record texts into ".pex" lines with one Rc4LineCipher keyed once, so each line depends
 * on the lines encrypted before it; EncodePexText joins them with CR LF.
 */
#include "firmware/pex_writer.h"

#include "crypto/line_cipher.h"

namespace {
constexpr char kLineEnd[] = "\r\n";
}

std::vector<std::string> EncryptPexLines(const std::vector<std::string>& recordTexts,
                                         const std::string& passphrase) {
    Rc4LineCipher cipher(passphrase);
    std::vector<std::string> lines;
    lines.reserve(recordTexts.size());
    for (const auto& text : recordTexts) lines.push_back(cipher.EncryptText(text));
    // Wiped only after the last line is encrypted.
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
