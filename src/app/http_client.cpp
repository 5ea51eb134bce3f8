#include "app/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kDefaultStallLimit{90'000};
// Upper bound of one poll, so a stall is noticed even when libcurl has no timer running.
constexpr milliseconds kLongestPoll{250};

std::atomic<milliseconds::rep> gStallLimitMs{kDefaultStallLimit.count()};
std::atomic<const std::atomic<bool>*> gStopFlag{nullptr};

// libcurl's global set-up is not thread-safe; a function-local static runs it exactly once,
// whichever thread creates the first client. It is never undone: the process ends with it.
bool GlobalInitDone() {
    static const bool done = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return done;
}

// What the callbacks of one request share with the loop that drives it.
struct Transfer {
    std::string body;
    bool tooLarge = false;
    Clock::time_point lastActivity = Clock::now();
    curl_off_t lastDown = 0;
    curl_off_t lastUp = 0;
};

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    if (length > THttpClient::kMaxDocumentSize - transfer.body.size()) {
        transfer.tooLarge = true;
        return 0;  // a short count makes libcurl end the transfer with a write error
    }
    transfer.body.append(data, length);
    transfer.lastActivity = Clock::now();
    return length;
}

std::size_t OnHeaderLine(char*, std::size_t size, std::size_t count, void* user) {
    static_cast<Transfer*>(user)->lastActivity = Clock::now();
    return size * count;
}

// Sent or received bytes also count as activity, so a slow but steady upload is no stall.
int OnProgress(void* user, curl_off_t, curl_off_t downNow, curl_off_t, curl_off_t upNow) {
    auto& transfer = *static_cast<Transfer*>(user);
    if (downNow != transfer.lastDown || upNow != transfer.lastUp) {
        transfer.lastDown = downNow;
        transfer.lastUp = upNow;
        transfer.lastActivity = Clock::now();
    }
    return 0;
}

[[noreturn]] void ThrowFileError(const char* what, const std::string& path, int code) {
    if (code == 0) code = EIO;  // a C library that set no error number still failed
    throw EInOutError(
        code, std::string(what) + " \"" + path + "\": " + std::generic_category().message(code));
}

}  // namespace

std::string FirmwareUrl(const std::string& serverHost) {
    return "http://" + serverHost + kFirmwarePath;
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

milliseconds THttpClient::StallLimit() {
    return milliseconds{gStallLimitMs.load()};
}

void THttpClient::SetStopFlag(const std::atomic<bool>* flag) { gStopFlag.store(flag); }

void THttpClient::SetStallLimit(milliseconds limit) {
    gStallLimitMs.store(std::max<milliseconds::rep>(limit.count(), 1));
}

bool THttpClient::HTTPMethod(const std::string& method, const std::string& url) {
    resultCode_ = 0;
    document_.clear();
    errorMessage_.clear();
    if (easy_ == nullptr || multi_ == nullptr) {
        errorMessage_ = "The HTTP library could not be initialised";
        return false;
    }

    const milliseconds limit = StallLimit();
    Transfer transfer;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    CURL* easy = easy_;
    curl_easy_reset(easy);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // Only http:// is spoken, so neither the URL nor a redirection can reach a file or
    // another protocol; redirections are answers, not hops.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // An empty proxy name overrides the proxy environment variables.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limit.count()));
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
    for (;;) {
        if (const std::atomic<bool>* stop = gStopFlag.load(); stop != nullptr && stop->load()) {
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
    // The handle keeps its connection but must not keep pointers into this stack frame.
    curl_easy_reset(easy);

    if (stopped) {
        errorMessage_ = "Stopped by request";
        return false;
    }
    if (stalled) {
        errorMessage_ = "No data for " + std::to_string(limit.count()) + " ms";
        return false;
    }
    if (result != CURLE_OK) {
        if (transfer.tooLarge)
            errorMessage_ =
                "The response body exceeds " + std::to_string(kMaxDocumentSize) + " bytes";
        else if (errorMessage_.empty())
            errorMessage_ = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(result);
        return false;
    }
    resultCode_ = static_cast<int>(code);
    document_ = std::move(transfer.body);
    return true;
}

void THttpClient::SaveDocumentToFile(const std::string& path) const {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) ThrowFileError("Cannot create file", path, errno);
    const bool written =
        std::fwrite(document_.data(), 1, document_.size(), file) == document_.size();
    const int writeError = written ? 0 : errno;
    const bool closed = std::fclose(file) == 0;
    if (!written) ThrowFileError("Cannot write file", path, writeError);
    if (!closed) ThrowFileError("Cannot write file", path, errno);
}
