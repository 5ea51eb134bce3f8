#include "net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/file_io.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Upper bound of one poll, so a stall is noticed even when libcurl has no timer running.
constexpr milliseconds kLongestPoll{250};


std::mutex gSystemAuthoritiesMutex;
std::string gSystemAuthorities;  // guarded by gSystemAuthoritiesMutex

constexpr std::string_view kHttps = "https://";
constexpr std::string_view kPemCertificate = "-----BEGIN CERTIFICATE-----";

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool StartsWithNoCase(const std::string& text, std::string_view prefix) {
    return text.size() >= prefix.size() && Lower(text.substr(0, prefix.size())) == prefix;
}

// The setting split at "://": the scheme in lower case ("http" when there is none) and what
// follows, without one '/' at its end.
std::pair<std::string, std::string> SplitServerSetting(const std::string& setting) {
    const std::size_t mark = setting.find("://");
    std::string scheme = mark == std::string::npos ? "http" : Lower(setting.substr(0, mark));
    std::string rest = mark == std::string::npos ? setting : setting.substr(mark + 3);
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    return {std::move(scheme), std::move(rest)};
}

// Reads a whole file of at most `limit` bytes; false with `error` set to the reason.
bool ReadSmallFile(const std::string& path, std::size_t limit, std::string& content,
                   std::string& error) {
    std::error_code code;
    const auto status = std::filesystem::status(path, code);
    if (code) {
        error = code.message();
        return false;
    }
    if (!std::filesystem::is_regular_file(status)) {
        error = "not a regular file";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = std::generic_category().message(errno != 0 ? errno : EIO);
        return false;
    }
    content.assign(limit + 1, '\0');
    in.read(content.data(), static_cast<std::streamsize>(content.size()));
    if (in.bad()) {
        error = "read error";
        return false;
    }
    content.resize(static_cast<std::size_t>(in.gcount()));
    if (content.size() > limit) {
        error = "larger than " + std::to_string(limit) + " bytes";
        return false;
    }
    return true;
}

// libcurl's words for a failed TLS check, without its "SSL certificate problem: " lead.
std::string TlsCause(CURLcode result, const char* errorBuffer) {
    std::string words = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(result);
    for (std::string_view lead : {"SSL certificate problem: ", "SSL: "}) {
        if (words.rfind(lead, 0) == 0) words.erase(0, lead.size());
    }
    switch (result) {
        case CURLE_PEER_FAILED_VERIFICATION:
            return "certificate verify failed: " + words;
        case CURLE_SSL_CACERT_BADFILE:
            return "the certificate authorities cannot be used: " + words;
        case CURLE_SSL_CONNECT_ERROR:
            return "TLS handshake failed: " + words;
        default:
            return {};
    }
}

// libcurl's global set-up is not thread-safe; a function-local static runs it exactly once,
// whichever thread creates the first client. It is never undone: the process ends with it.
bool GlobalInitDone() {
    static const bool done = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return done;
}

// What the callbacks of one request share with the loop that drives it.
struct Transfer {
    std::size_t maxBody = THttpClient::kMaxDocumentSize;
    std::string body;
    std::string statusLine;  // the last status line, without its line end
    bool tooLarge = false;
    Clock::time_point lastActivity = Clock::now();
    curl_off_t lastDown = 0;
    curl_off_t lastUp = 0;
    curl_off_t announced = 0;
    const THttpClient::Progress* progress = nullptr;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    if (length > transfer.maxBody - transfer.body.size()) {
        transfer.tooLarge = true;
        return 0;  // a short count makes libcurl end the transfer with a write error
    }
    transfer.body.append(data, length);
    transfer.lastActivity = Clock::now();
    return length;
}

std::size_t OnHeaderLine(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    transfer.lastActivity = Clock::now();
    const std::size_t length = size * count;
    if (length >= 5 && std::string(data, 5) == "HTTP/") {
        transfer.statusLine.assign(data, length);
        while (!transfer.statusLine.empty() &&
               (transfer.statusLine.back() == '\r' || transfer.statusLine.back() == '\n'))
            transfer.statusLine.pop_back();
    }
    return length;
}

// "HTTP/1.1 404 Not Found" -> "HTTP 404 Not Found"; the code alone when no reason follows.
std::string StatusTextOf(const std::string& statusLine, long code) {
    std::string text = "HTTP " + std::to_string(code);
    const std::size_t codeStart = statusLine.find(' ');
    if (codeStart == std::string::npos) return text;
    const std::size_t reasonStart = statusLine.find(' ', codeStart + 1);
    if (reasonStart == std::string::npos) return text;
    std::string reason = statusLine.substr(reasonStart + 1);
    // Only printable text reaches a log line.
    for (char& c : reason)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    if (reason.size() > 80) reason.resize(80);
    return reason.empty() ? text : text + " " + reason;
}

// Sent or received bytes also count as activity, so a slow but steady upload is no stall.
int OnProgress(void* user, curl_off_t downTotal, curl_off_t downNow, curl_off_t, curl_off_t upNow) {
    auto& transfer = *static_cast<Transfer*>(user);
    if (downNow != transfer.lastDown || upNow != transfer.lastUp) {
        const bool body = downNow != transfer.lastDown;
        transfer.lastDown = downNow;
        transfer.lastUp = upNow;
        transfer.lastActivity = Clock::now();
        if (body && transfer.progress != nullptr && *transfer.progress)
            (*transfer.progress)(static_cast<std::int64_t>(downNow),
                                 static_cast<std::int64_t>(downTotal));
    }
    return 0;
}

// "90 s" for whole seconds, else "300 ms".
std::string Duration(std::chrono::milliseconds time) {
    if (time.count() % 1000 == 0) return std::to_string(time.count() / 1000) + " s";
    return std::to_string(time.count()) + " ms";
}

}  // namespace

std::string FirmwareUrl(const std::string& serverSetting) {
    const auto [scheme, rest] = SplitServerSetting(serverSetting);
    return scheme + "://" + rest + kFirmwarePath;
}

std::string ServerSettingProblem(const std::string& serverSetting) {
    if (serverSetting.empty()) return "the server setting is empty";
    const auto [scheme, rest] = SplitServerSetting(serverSetting);
    if (scheme != "http" && scheme != "https")
        return "unsupported scheme \"" + scheme + "\" (only http:// and https://)";
    if (rest.empty() || rest.front() == ':') return "no host name in \"" + serverSetting + "\"";
    for (const char c : rest) {
        if (c == '/' || c == '?' || c == '#' || c == '@' || c == '\\' ||
            static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) {
            return "only HOST[:PORT] may follow the scheme in \"" + serverSetting + "\"";
        }
    }
    return {};
}

std::string THttpClient::SystemAuthorities() {
    std::lock_guard lock(gSystemAuthoritiesMutex);
    return gSystemAuthorities;
}

void THttpClient::SetSystemAuthorities(const std::string& bundlePath) {
    std::lock_guard lock(gSystemAuthoritiesMutex);
    gSystemAuthorities = bundlePath;
}

// A ca_file adds to the system's authorities rather than replacing them: CURLOPT_CAINFO would
// replace the bundle, so the system's bundle and the ca_file go in together as one in-memory
// bundle (CURLOPT_CAINFO_BLOB). libcurl still consults its authorities folder (CAPATH) and, on
// Windows, the system store, as it does without a ca_file.
bool THttpClient::SetUpTls(std::string& blob) {
    CURL* easy = easy_;
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    const std::string system = SystemAuthorities();
    if (caFile_.empty()) {
        if (!system.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, system.c_str());
        return true;
    }
    std::string added;
    std::string error;
    if (!ReadSmallFile(caFile_, kMaxCaFileSize, added, error)) {
        errorMessage_ = "cannot read the ca_file \"" + caFile_ + "\": " + error;
        return false;
    }
    if (added.find(kPemCertificate) == std::string::npos) {
        errorMessage_ = "the ca_file \"" + caFile_ + "\" holds no PEM certificate";
        return false;
    }
    std::string bundlePath = system;
    if (bundlePath.empty()) {
        char* builtIn = nullptr;
        if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &builtIn) == CURLE_OK && builtIn != nullptr)
            bundlePath = builtIn;
    }
    blob.clear();
    if (!bundlePath.empty()) {
        // A missing system bundle is no error here: the ca_file alone (and CAPATH) remain.
        std::string ignored;
        if (!ReadSmallFile(bundlePath, kMaxCaFileSize, blob, ignored)) blob.clear();
    }
    blob += "\n" + added + "\n";
    curl_blob pem{blob.data(), blob.size(), CURL_BLOB_NOCOPY};
    if (curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &pem) != CURLE_OK) {
        errorMessage_ = "this libcurl cannot take a ca_file";
        return false;
    }
    return true;
}

THttpClient::THttpClient() {
    if (!GlobalInitDone()) return;
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
}

THttpClient::~THttpClient() {
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
}

void THttpClient::SetStallLimit(milliseconds limit) {
    stallLimit_ = std::max(limit, milliseconds{1});
}

void THttpClient::SetSpeedFloor(long bytesPerSecond, std::chrono::seconds period) {
    speedFloor_ = std::max(bytesPerSecond, 0L);
    speedFloorPeriod_ = std::max(period, std::chrono::seconds{1});
}

bool THttpClient::HTTPMethod(const std::string& method, const std::string& url) {
    resultCode_ = 0;
    statusText_.clear();
    document_.clear();
    errorMessage_.clear();
    bodyTooLarge_ = false;
    if (easy_ == nullptr || multi_ == nullptr) {
        errorMessage_ = "The HTTP library could not be initialised";
        return false;
    }

    const milliseconds limit = StallLimit();
    const long floor = SpeedFloor();
    const std::chrono::seconds floorPeriod = SpeedFloorPeriod();
    Transfer transfer;
    transfer.maxBody = maxBodySize_;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    CURL* easy = easy_;
    curl_easy_reset(easy);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // Only the URL's own scheme, http or https, is spoken, so neither the URL nor a
    // redirection can reach a file, another protocol, or plain HTTP from an https URL;
    // redirections are answers, not hops.
    const bool https = StartsWithNoCase(url, kHttps);
    const char* protocol = https ? "https" : "http";
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocol);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocol);
    std::string authorities;  // the in-memory bundle must outlive the transfer
    if (https && !SetUpTls(authorities)) {
        curl_easy_reset(easy);
        return false;
    }
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // An empty proxy name overrides the proxy environment variables.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limit.count()));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, floor);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(floorPeriod.count()));
    // A body announced longer than the limit is refused before any of it is read.
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBodySize_));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeaderLine);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    if (method == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    CURLM* multi = multi_;
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
        curl_easy_reset(easy);
        errorMessage_ = "The HTTP request could not be started";
        return false;
    }

    // The transfer is driven here rather than by curl_easy_perform so that each wait for
    // data is bounded with millisecond precision, not in whole seconds.
    CURLcode result = CURLE_OK;
    bool stalled = false;
    bool stopped = false;
    transfer.lastActivity = Clock::now();
    transfer.progress = &progress_;
    for (;;) {
        if (stop_ != nullptr && stop_->load()) {
            stopped = true;
            break;
        }
        int running = 0;
        const CURLMcode step = curl_multi_perform(multi, &running);
        if (step != CURLM_OK) {
            errorMessage_ = curl_multi_strerror(step);
            result = CURLE_RECV_ERROR;
            break;
        }
        if (running == 0) {
            int queued = 0;
            result = CURLE_RECV_ERROR;
            while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
                if (message->msg == CURLMSG_DONE && message->easy_handle == easy)
                    result = message->data.result;
            }
            break;
        }
        const auto idle =
            std::chrono::duration_cast<milliseconds>(Clock::now() - transfer.lastActivity);
        if (idle >= limit) {
            stalled = true;
            break;
        }
        milliseconds wait = std::min(limit - idle, kLongestPoll);
        long curlTimeout = -1;
        if (curl_multi_timeout(multi, &curlTimeout) == CURLM_OK && curlTimeout >= 0)
            wait = std::min(wait, milliseconds{curlTimeout});
        curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
    curl_multi_remove_handle(multi, easy);
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    long osError = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osError);
    // The handle keeps its connection but must not keep pointers into this stack frame.
    curl_easy_reset(easy);

    if (stopped) {
        errorMessage_ = "Stopped by request";
        return false;
    }
    if (stalled) {
        errorMessage_ = "No data for " + Duration(limit);
        return false;
    }
    const auto idle = std::chrono::duration_cast<milliseconds>(Clock::now() - transfer.lastActivity);
    if (result != CURLE_OK) {
        if (transfer.tooLarge || result == CURLE_FILESIZE_EXCEEDED) {
            bodyTooLarge_ = true;
            errorMessage_ =
                "The response body exceeds " + std::to_string(maxBodySize_) + " bytes";
        }
        else if (result == CURLE_OPERATION_TIMEDOUT &&
                 std::string(errorBuffer).find("too slow") != std::string::npos)
            // Nothing at all for most of the period is a silent server, not a slow one.
            errorMessage_ = 2 * idle >= floorPeriod
                                ? "No data for " + Duration(std::chrono::duration_cast<milliseconds>(
                                                       std::chrono::round<std::chrono::seconds>(idle)))
                                : "Too slow: under " + std::to_string(floor) + " bytes/s for " +
                                      std::to_string(floorPeriod.count()) + " s";
        else if (const std::string tls = TlsCause(result, errorBuffer); !tls.empty())
            errorMessage_ = tls;
        else if (errorMessage_.empty())
            errorMessage_ = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(result);
        // libcurl's own words may only say "Couldn't connect to server"; the system's reason
        // ("Connection refused", "Connection reset by peer") is what a user can act on.
        if (osError != 0) {
            const std::string reason = std::generic_category().message(static_cast<int>(osError));
            if (errorMessage_.find(reason) == std::string::npos) errorMessage_ += ": " + reason;
        }
        return false;
    }
    resultCode_ = static_cast<int>(code);
    statusText_ = StatusTextOf(transfer.statusLine, code);
    document_ = std::move(transfer.body);
    return true;
}

void THttpClient::SaveDocumentToFile(const std::string& path) const {
    WriteNewFile(path, document_.data(), document_.size());
}
