// Where a firmware file's detached signature comes from: the file's URL + ".minisig" for a
// download, FILE.minisig beside a local file. Reading stays bounded: a download is cut at
// kMaxSignatureBytes (TooLarge), a local file is read to just past it, and the check refuses
// either as too large.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "signing/minisign.h"

class THttpClient;

namespace quenmar::signing {

constexpr const char* kSignatureSuffix = ".minisig";

struct SignatureSource {
    enum class Outcome {
        Found,     // `text` holds the signature file (at most kMaxSignatureBytes + 1 bytes)
        Missing,   // there is none: HTTP 404 or 410, or no file beside the local one
        Failed,    // there may be one, but it could not be had: network, server or file error
        TooLarge,  // the answer went past kMaxSignatureBytes and was cut there (a download)
    };
    Outcome outcome = Outcome::Missing;
    std::string where;                // the signature's URL or path
    std::optional<std::string> text;  // Found only
    std::string detail;  // Missing and Failed: why, e.g. "HTTP 404 Not Found", "Permission denied"
};

// `firmware` (a URL or a path) followed by ".minisig".
std::string SignatureLocation(const std::string& firmware);

// GETs the signature of the firmware at `firmwareUrl` with `client` (blocking, as the client
// does, within its stall limit and speed floor). A 2xx answer is Found, 404 and 410 are
// Missing, a body that goes past kMaxSignatureBytes (announced or as it arrives, whatever the
// status) is TooLarge, any other status or a failed request is Failed with the status text or
// the client's error message. The client's own body limit is as it was afterwards.
SignatureSource FetchSignature(THttpClient& client, const std::string& firmwareUrl);

// Reads FILE.minisig beside the local firmware file `firmwarePath`. No such file is Missing;
// a folder, a device or an unreadable file is Failed with the system's reason.
SignatureSource LocateSignature(const std::string& firmwarePath);

// VerifyFirmware with what a fetch or a look beside the file found. Missing gives NotSigned,
// Failed gives SignatureUnavailable whose words carry the detail; in both the verdict's
// `detail` names the signature's location and what was found there.
Verdict VerifyFirmware(std::string_view firmware, const SignatureSource& source,
                       std::string_view publicKeyText);

}  // namespace quenmar::signing
