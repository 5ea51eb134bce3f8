/*
 * Finds a firmware file's detached signature, either by an HTTP GET beside a URL or by reading the
 * file beside a local path, and records what was found as a SignatureSource outcome: Found,
 * Missing, Failed or TooLarge. Both readers keep at most kMaxSignatureBytes + 1 bytes, one past
 * the limit, so the text check can still refuse an oversized file as too large. VerifyFirmware
 * passes each outcome on to the text check and adds the location and reason to any refusal.
 */
#include "signing/signature_source.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "net/http_client.h"

namespace quenmar::signing {

std::string SignatureLocation(const std::string& firmware) {
    return firmware + kSignatureSuffix;
}

SignatureSource FetchSignature(THttpClient& client, const std::string& firmwareUrl) {
    SignatureSource source;
    source.where = SignatureLocation(firmwareUrl);
    // A signature is small: the answer is cut at the limit, so a server that sends (or drips)
    // more holds the run no longer than the limit's bytes take to arrive, within the client's
    // stall limit and speed floor (the firmware's own).
    const std::size_t bodyLimit = client.MaxBodySize();
    // The client's own limit is saved first and put back right after the request, so later
    // firmware downloads on the same client keep their larger limit.
    client.SetMaxBodySize(kMaxSignatureBytes);
    const bool answered = client.HTTPMethod("GET", source.where);
    client.SetMaxBodySize(bodyLimit);
    // A body cut at the limit comes back as a failed request with BodyTooLarge set, so this is
    // checked before the generic failure below.
    if (!answered && client.BodyTooLarge()) {
        source.outcome = SignatureSource::Outcome::TooLarge;
        source.detail = client.ErrorMessage();
        return source;
    }
    if (!answered) {
        source.outcome = SignatureSource::Outcome::Failed;
        source.detail = client.ErrorMessage();
        return source;
    }
    const int code = client.ResultCode();
    if (code >= 200 && code < 300) {
        source.outcome = SignatureSource::Outcome::Found;
        const std::string& body = client.Document();
        // Keeps at most 8193 bytes (8192 + 1), so a longer body is still refused by the check as
        // too large.
        source.text = body.substr(0, kMaxSignatureBytes + 1);
        return source;
    }
    source.outcome = code == 404 || code == 410 ? SignatureSource::Outcome::Missing
                                                : SignatureSource::Outcome::Failed;
    source.detail = client.StatusText();
    return source;
}

SignatureSource LocateSignature(const std::string& firmwarePath) {
    namespace fs = std::filesystem;
    SignatureSource source;
    source.where = SignatureLocation(firmwarePath);
    std::error_code error;
    const fs::file_status status = fs::status(source.where, error);
    // The type is tested before `error` because a missing path also sets `error`; testing it first
    // keeps a missing file as Missing rather than Failed.
    if (status.type() == fs::file_type::not_found) {
        source.outcome = SignatureSource::Outcome::Missing;
        source.detail = "no such file";
        return source;
    }
    source.outcome = SignatureSource::Outcome::Failed;
    if (error) {
        source.detail = error.message();
        return source;
    }
    if (status.type() != fs::file_type::regular) {
        source.detail = "not a regular file";
        return source;
    }
    std::ifstream in(source.where, std::ios::binary);
    if (!in) {
        // errno may be 0 after a failed open, so EIO is used as the fallback reason.
        source.detail = std::generic_category().message(errno != 0 ? errno : EIO);
        return source;
    }
    // Reads one byte past the limit: a file of 8193 bytes or more yields 8193 bytes, which the
    // check refuses; a shorter file is trimmed to gcount below.
    std::string text(kMaxSignatureBytes + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad()) {
        source.detail = "read error";
        return source;
    }
    text.resize(static_cast<std::size_t>(in.gcount()));
    source.outcome = SignatureSource::Outcome::Found;
    source.text = std::move(text);
    return source;
}

Verdict VerifyFirmware(std::string_view firmware, const SignatureSource& source,
                       std::string_view publicKeyText) {
    Verdict verdict;
    switch (source.outcome) {
        case SignatureSource::Outcome::Found:
            verdict = VerifyFirmware(firmware, source.text, publicKeyText);
            break;
        case SignatureSource::Outcome::Missing:
            verdict = VerifyFirmware(firmware, std::nullopt, publicKeyText);
            break;
        case SignatureSource::Outcome::TooLarge: {
            // The check refuses any text past the limit; the bytes themselves were not kept.
            verdict = VerifyFirmware(firmware, std::string(kMaxSignatureBytes + 1, ' '),
                                     publicKeyText);
            break;
        }
        case SignatureSource::Outcome::Failed: {
            // A bad key is still the first thing to report.
            verdict = VerifyFirmware(firmware, std::nullopt, publicKeyText);
            if (verdict.cause == Cause::NotSigned) {
                verdict.cause = Cause::SignatureUnavailable;
                verdict.words =
                    std::string(CauseText(Cause::SignatureUnavailable)) + ": " + source.detail;
            }
            break;
        }
    }
    // Only a refusal gets a detail. For a Found signature that fails to verify, source.detail is
    // empty, so only the location is given.
    if (!verdict.ok) {
        verdict.detail = source.where;
        if (!source.detail.empty()) verdict.detail += ": " + source.detail;
    }
    return verdict;
}

}  // namespace quenmar::signing
