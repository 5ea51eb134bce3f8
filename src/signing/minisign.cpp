/*
 * Checks a minisign-format detached signature over firmware bytes with libsodium, and cleans text
 * for display. VerifyFirmware parses the key with ParsePublicKey and splits the four-line
 * signature file with SplitLines. It then checks the algorithm tag, the key id, the Ed25519
 * signature over the file or its BLAKE2b-512 digest, and last the global signature over the
 * signature and trusted comment; each failure becomes a Verdict through Refuse. NeutralisedText
 * replaces what a terminal would act on with '?' before file text reaches the caller. The only
 * shared state is SodiumReady's once-only start.
 */
#include "signing/minisign.h"

#include <sodium.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace quenmar::signing {
namespace {

// Both blobs start with a 2-byte algorithm tag and an 8-byte key id, so a key is 2+8+32 = 42 bytes
// and a signature 2+8+64 = 74, as the static_assert checks.
constexpr std::size_t kAlgorithmBytes = 2;
constexpr std::size_t kKeyIdBytes = 8;
constexpr std::size_t kPublicKeyBlobBytes =
    kAlgorithmBytes + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES;
constexpr std::size_t kSignatureBlobBytes = kAlgorithmBytes + kKeyIdBytes + crypto_sign_BYTES;
// 64 bytes, the size of the digest a prehashed signature covers.
constexpr std::size_t kPrehashBytes = crypto_generichash_BYTES_MAX;  // BLAKE2b-512

constexpr char kPrehashedAlgorithm[] = "ED";
constexpr char kLegacyAlgorithm[] = "Ed";
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

static_assert(kPublicKeyBlobBytes == 42 && kSignatureBlobBytes == 74);

bool SodiumReady() {
    // sodium_init is safe to call from several threads; the static makes it run once anyway.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Strict Base64 (standard alphabet, '=' padding, no stray characters, canonical last
// group). Nothing when the text is not such Base64.
std::optional<std::vector<unsigned char>> DecodeStrictBase64(std::string_view text) {
    // Every 4 characters decode to at most 3 bytes, so length/4*3 always fits, and 56 characters
    // give a 42-byte key. No ignore set is passed, so any blank or newline fails, and end must
    // reach the last character.
    std::vector<unsigned char> bytes(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    if (text.empty() || text.size() % 4 != 0 ||
        sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
                          &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    bytes.resize(length);
    return bytes;
}

std::string KeyIdText(const unsigned char* id) {
    // minisign prints the id as a little-endian 64-bit number.
    std::uint64_t value = 0;
    // Bytes are folded from the last to the first, so id[7] becomes the most significant: an id of
    // 01 followed by seven zero bytes prints as 0000000000000001.
    for (std::size_t i = kKeyIdBytes; i-- > 0;) value = value << 8 | id[i];
    // Sixteen hex digits plus the terminator.
    char text[17];
    std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(value));
    return text;
}

// Lines of `text` split at LF, each without a CR just before its LF.
std::vector<std::string_view> SplitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    // Empty text gives no lines, and a final LF adds no empty line: "a\nb\n" gives a and b, while
    // "a\n\n" gives a and one empty line.
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::string_view Trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

Verdict Refuse(Cause cause, std::string words = {}) {
    Verdict verdict;
    verdict.cause = cause;
    // A refusal without words of its own shows the cause's standard text.
    verdict.words = words.empty() ? CauseText(cause) : std::move(words);
    return verdict;
}

Verdict BadBase64In(int line) {
    return Refuse(Cause::BadBase64,
                  std::string(CauseText(Cause::BadBase64)) + " in line " + std::to_string(line));
}

Verdict Malformed(const std::string& what) {
    return Refuse(Cause::MalformedSignature,
                  std::string(CauseText(Cause::MalformedSignature)) + ": " + what);
}

}  // namespace

namespace {

// Code points a terminal, a log or a window would act on instead of showing: C0 and C1
// controls, DEL, the bidirectional formatting characters (embeddings, overrides, isolates,
// marks) and the line and paragraph separators.
bool IsNeutralised(char32_t c) {
    // Tab and LF fall under c < 0x20 as well, so the shown text stays on one line.
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
           (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Length of the well-formed UTF-8 sequence at the start of `text` (1 to 4) with its code point
// in `c`; 0 when the bytes there are not one (stray, overlong, surrogate, above U+10FFFF, cut).
std::size_t DecodeUtf8(std::string_view text, char32_t& c) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    // text must be non-empty, since the lead byte is read before any size check.
    if (lead < 0x80) {
        c = lead;
        return 1;
    }
    std::size_t length = 0;
    char32_t least = 0;
    // 0xC0 and 0xC1 could only start overlong forms, and leads above 0xF4 could only reach past
    // U+10FFFF, so they are refused here.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        c = lead & 0x1F;
        least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        c = lead & 0x0F;
        least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        c = lead & 0x07;
        least = 0x10000;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        c = c << 6 | (byte(i) & 0x3F);
    }
    // least rejects overlong forms: E0 80 80 decodes to 0, below 0x800, so the result is 0.
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    return length;
}

}  // namespace

std::string NeutralisedText(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    while (!text.empty()) {
        char32_t c = 0;
        const std::size_t length = DecodeUtf8(text, c);
        if (length == 0) {
            shown += '?';  // one byte that is no UTF-8, then on with the next
            text.remove_prefix(1);
            continue;
        }
        // One '?' per code point whatever its length, so ESC followed by "[31m" shows as "?[31m".
        if (IsNeutralised(c))
            shown += '?';
        else
            shown.append(text.substr(0, length));
        text.remove_prefix(length);
    }
    return shown;
}

const char* CauseText(Cause cause) {
    switch (cause) {
        case Cause::None:
            return "";
        case Cause::NotSigned:
            return "the firmware file is not signed";
        case Cause::SignatureUnavailable:
            return "the signature file could not be read";
        case Cause::SignatureTooLarge:
            return "the signature file is too large";
        case Cause::MalformedSignature:
            return "the signature file is malformed";
        case Cause::BadBase64:
            return "the signature file holds bad Base64";
        case Cause::UnknownAlgorithm:
            return "unknown signature algorithm";
        case Cause::OtherKey:
            return "signed by another key";
        case Cause::FileMismatch:
            return "the signature does not match the file";
        case Cause::TrustedCommentMismatch:
            return "the trusted comment does not match its signature";
        case Cause::BadPublicKey:
            return "the public key is not a minisign public key";
        case Cause::LibraryFailure:
            return "the signature library could not be started";
    }
    // Reached only for a value outside the enumerators.
    return "unknown cause";
}

std::string PublicKey::KeyId() const {
    // Uses the same formatting as the key id a Verdict carries, so the two can be compared as
    // text.
    return KeyIdText(id);
}

std::optional<PublicKey> ParsePublicKey(std::string_view text, std::string& error) {
    const std::string prefix = std::string(CauseText(Cause::BadPublicKey)) + " (";
    std::vector<std::string_view> lines;
    // Blank lines and surrounding blanks are dropped, so a key pasted with indentation or trailing
    // newlines still parses.
    for (std::string_view line : SplitLines(Trim(text)))
        if (!Trim(line).empty()) lines.push_back(Trim(line));
    // With exactly two lines, the first is dropped when it starts with the untrusted-comment
    // prefix minus its final space, so the whole content of a .pub file is also taken.
    if (lines.size() == 2 && lines[0].substr(0, kUntrustedPrefix.size() - 1) ==
                                 kUntrustedPrefix.substr(0, kUntrustedPrefix.size() - 1)) {
        lines.erase(lines.begin());
    }
    if (lines.empty()) {
        error = prefix + "no key given)";
        return std::nullopt;
    }
    if (lines.size() != 1) {
        error = prefix + "expected one Base64 line)";
        return std::nullopt;
    }
    const auto blob = DecodeStrictBase64(lines[0]);
    if (!blob) {
        error = prefix + "bad Base64)";
        return std::nullopt;
    }
    if (blob->size() != kPublicKeyBlobBytes) {
        error = prefix + std::to_string(blob->size()) + " bytes instead of " +
                std::to_string(kPublicKeyBlobBytes) + ")";
        return std::nullopt;
    }
    // A key must carry the plain tag; the prehashed tag is accepted only in a signature, below.
    if (std::memcmp(blob->data(), kLegacyAlgorithm, kAlgorithmBytes) != 0) {
        error = prefix + "not an Ed25519 key)";
        return std::nullopt;
    }
    PublicKey key;
    std::memcpy(key.id, blob->data() + kAlgorithmBytes, kKeyIdBytes);
    std::memcpy(key.key, blob->data() + kAlgorithmBytes + kKeyIdBytes, sizeof key.key);
    return key;
}

Verdict VerifyFirmware(std::string_view firmware, const std::optional<std::string>& signatureText,
                       std::string_view publicKeyText) {
    // The key is parsed before the signature is looked at, so a bad public_key is reported even
    // for an unsigned file.
    if (!SodiumReady()) return Refuse(Cause::LibraryFailure);
    std::string keyError;
    const std::optional<PublicKey> key = ParsePublicKey(publicKeyText, keyError);
    if (!key) return Refuse(Cause::BadPublicKey, keyError);
    if (!signatureText) return Refuse(Cause::NotSigned);
    if (signatureText->size() > kMaxSignatureBytes) {
        return Refuse(Cause::SignatureTooLarge, std::string(CauseText(Cause::SignatureTooLarge)) +
                                                    " (over " + std::to_string(kMaxSignatureBytes) +
                                                    " bytes)");
    }
    if (signatureText->empty()) return Malformed("the file is empty");

    const std::vector<std::string_view> lines = SplitLines(*signatureText);
    // Lines past the fourth may only be empty, which allows trailing blank lines.
    if (lines.size() < 4) {
        return Malformed("it ends after line " + std::to_string(lines.size()) + " of 4");
    }
    for (std::size_t i = 4; i < lines.size(); ++i)
        if (!lines[i].empty()) return Malformed("text after line 4");
    if (lines[0].substr(0, kUntrustedPrefix.size()) != kUntrustedPrefix)
        return Malformed("line 1 is not an untrusted comment");
    if (lines[2].substr(0, kTrustedPrefix.size()) != kTrustedPrefix)
        return Malformed("line 3 is not a trusted comment");

    const auto blob = DecodeStrictBase64(lines[1]);
    if (!blob) return BadBase64In(2);
    if (blob->size() != kSignatureBlobBytes) {
        return Malformed("line 2 holds " + std::to_string(blob->size()) + " bytes instead of " +
                         std::to_string(kSignatureBlobBytes));
    }
    const unsigned char* algorithm = blob->data();
    const unsigned char* keyId = algorithm + kAlgorithmBytes;
    const unsigned char* signature = keyId + kKeyIdBytes;
    // "ED" means the signature covers a BLAKE2b-512 digest of the file and "Ed" the file itself;
    // an unknown tag is shown through NeutralisedText because it comes from the file.
    const bool prehashed = std::memcmp(algorithm, kPrehashedAlgorithm, kAlgorithmBytes) == 0;
    if (!prehashed && std::memcmp(algorithm, kLegacyAlgorithm, kAlgorithmBytes) != 0) {
        return Refuse(Cause::UnknownAlgorithm,
                      std::string(CauseText(Cause::UnknownAlgorithm)) + " \"" +
                          NeutralisedText({reinterpret_cast<const char*>(algorithm), kAlgorithmBytes}) +
                          "\"");
    }
    Verdict verdict;
    verdict.keyId = KeyIdText(keyId);
    verdict.prehashed = prehashed;
    // From here on a refusal still names the signature's key id and form.
    const auto refuse = [&verdict](Verdict refused) {
        refused.keyId = verdict.keyId;
        refused.prehashed = verdict.prehashed;
        return refused;
    };
    // Key ids are compared before any signature math, so a file signed by another key is reported
    // by its id rather than as a mismatch.
    if (std::memcmp(keyId, key->id, kKeyIdBytes) != 0) {
        return refuse(Refuse(Cause::OtherKey, std::string(CauseText(Cause::OtherKey)) +
                                                  " (key id " + verdict.keyId + ")"));
    }

    const auto global = DecodeStrictBase64(lines[3]);
    if (!global) return refuse(BadBase64In(4));
    if (global->size() != crypto_sign_BYTES) {
        return refuse(Malformed("line 4 holds " + std::to_string(global->size()) +
                                " bytes instead of " + std::to_string(crypto_sign_BYTES)));
    }

    const auto* bytes = reinterpret_cast<const unsigned char*>(firmware.data());
    int signedOk = -1;
    if (prehashed) {
        unsigned char digest[kPrehashBytes];
        // Unkeyed BLAKE2b with a 64-byte output, over the whole firmware.
        crypto_generichash(digest, sizeof digest, bytes, firmware.size(), nullptr, 0);
        signedOk = crypto_sign_verify_detached(signature, digest, sizeof digest, key->key);
    } else {
        signedOk = crypto_sign_verify_detached(signature, bytes, firmware.size(), key->key);
    }
    if (signedOk != 0) return refuse(Refuse(Cause::FileMismatch));

    const std::string_view comment = lines[2].substr(kTrustedPrefix.size());
    // The global signature covers the 64 signature bytes followed by the comment text after its
    // prefix, so neither can be swapped without this check failing.
    std::vector<unsigned char> covered(signature, signature + crypto_sign_BYTES);
    covered.insert(covered.end(), comment.begin(), comment.end());
    if (crypto_sign_verify_detached(global->data(), covered.data(), covered.size(), key->key) != 0)
        return refuse(Refuse(Cause::TrustedCommentMismatch));

    verdict.ok = true;
    // The comment is verified as raw bytes but returned with controls and stray bytes replaced,
    // for display.
    verdict.trustedComment = NeutralisedText(comment);
    return verdict;
}

}  // namespace quenmar::signing
