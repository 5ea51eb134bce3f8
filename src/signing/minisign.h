// Detached Ed25519 signatures in minisign's format, verified with libsodium.
//
// A maker signs a release with the standard tool (`minisign -Sm quenmar.pex -t "version ..."`)
// and the updater checks the `.pex` bytes, before anything decrypts them, against the public key
// from its settings. Both of minisign's forms are accepted: "ED" (the default) signs the
// BLAKE2b-512 digest of the file, "Ed" (legacy, `-l`) the file's bytes themselves.
//
// The public key, as minisign prints it (`minisign -P KEY`) or as its key file holds it:
//   untrusted comment: minisign public key 79D65974A42294FA     (optional line)
//   Base64 of "Ed" + 8-byte key id + 32-byte Ed25519 key
// The signature file, four lines:
//   untrusted comment: <anything>
//   Base64 of "ED" or "Ed" + 8-byte key id + 64-byte signature
//   trusted comment: <text>
//   Base64 of the 64-byte signature over (signature bytes || trusted comment text)
//
// Parsing is strict and bounded: every line must be exactly where it belongs, Base64 must be
// canonical, lengths must be exact, and a signature text above kMaxSignatureBytes is refused
// before it is looked at. All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quenmar::signing {

// Largest signature file read, in bytes. minisign itself refuses to write a trusted comment
// much beyond 4 KiB, so a real signature file stays under about 5 KiB.
constexpr std::size_t kMaxSignatureBytes = 8 * 1024;

// Why a file was refused; None on success.
enum class Cause {
    None,
    NotSigned,               // no signature beside the file
    SignatureUnavailable,    // the signature exists but could not be read or fetched
    SignatureTooLarge,       // above kMaxSignatureBytes
    MalformedSignature,      // a line missing, misplaced or of the wrong length
    BadBase64,               // a Base64 line that does not decode cleanly
    UnknownAlgorithm,        // neither "ED" nor "Ed"
    OtherKey,                // the signature's key id is not the public key's
    FileMismatch,            // the signature does not verify over the file
    TrustedCommentMismatch,  // the global signature does not verify over the trusted comment
    BadPublicKey,            // the configured key is not a minisign Ed25519 public key
    LibraryFailure,          // libsodium could not be initialised
};

// The words of each cause, as a log line or a message box shows them. For a cause with a
// detail (key id, line number, size) the Verdict's `words` carry the full text.
const char* CauseText(Cause cause);

struct Verdict {
    bool ok = false;
    Cause cause = Cause::None;
    // Empty when ok; otherwise what the user reads, e.g. "the signature does not match the
    // file", "signed by another key (key id 79D65974A42294FA)", "the signature file holds bad
    // Base64 in line 2".
    std::string words;
    // On success: the trusted comment (the maker puts the version there) as NeutralisedText
    // shows it, so every view can print it as it is. Empty otherwise.
    std::string trustedComment;
    // The signature's key id as minisign prints it (16 upper-case hex digits), once the
    // signature line has been read; empty before.
    std::string keyId;
    // For a refusal that SignatureSource gave: the signature's URL or path and what was found
    // there, e.g. ".../quenmar.pex.minisig: HTTP 404 Not Found". Empty otherwise.
    std::string detail;
    // True for the "ED" form (BLAKE2b-512 of the file), false for legacy "Ed".
    bool prehashed = false;
};

// `text` (a trusted comment, or one read back from a history) made safe to show on a terminal,
// in a log line, in JSON and in a window: each control character (C0, DEL, C1 U+0080-U+009F),
// bidirectional formatting character (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069),
// line or paragraph separator (U+2028, U+2029) and each byte that is not part of well-formed
// UTF-8 becomes one '?'; everything else is kept as it is. Pure, any thread.
std::string NeutralisedText(std::string_view text);

// A public key that parsed: its id and its 32 key bytes.
struct PublicKey {
    unsigned char id[8] = {};
    unsigned char key[32] = {};
    std::string KeyId() const;  // 16 upper-case hex digits, as minisign prints it
};

// Parses `text`: the bare Base64 key, or a key file's two lines (surrounding blanks and line
// ends are ignored). Returns the key, or nothing with `error` set to the cause's words.
std::optional<PublicKey> ParsePublicKey(std::string_view text, std::string& error);

// Checks `firmware` (the `.pex` file's bytes as they are, before decryption) against its
// signature file's text with the public key `publicKeyText` (see ParsePublicKey).
// `signatureText` empty (no value) means there is no signature: NotSigned.
Verdict VerifyFirmware(std::string_view firmware, const std::optional<std::string>& signatureText,
                       std::string_view publicKeyText);

}  // namespace quenmar::signing
