// The HTTP client that fetches the firmware file. Plain platform layer over libcurl: no toolkit
// code, and the call blocks the calling thread until the request has ended.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// Path of the firmware file on the maker's web server; the scheme and the path are fixed.
inline constexpr const char* kFirmwarePath = "/uploads/161121/quenmar.pex";

// The download URL for the server setting: "HOST[:PORT]" and "http://HOST[:PORT]" give
// "http://HOST[:PORT]" + kFirmwarePath (port 80 unless given), "https://HOST[:PORT]" gives
// "https://HOST[:PORT]" + kFirmwarePath (port 443 unless given). The scheme is matched without
// regard to case and written in lower case; one '/' at the end of the setting is dropped.
// Any other setting still gives a URL (scheme, or "http://", then the text): ServerSettingProblem
// says what is wrong with it, and the request refuses it.
std::string FirmwareUrl(const std::string& serverSetting);

// Why the server setting is not one FirmwareUrl takes, e.g. "unsupported scheme \"ftp\" (only
// http:// and https://)"; empty when it is fine.
std::string ServerSettingProblem(const std::string& serverSetting);

// One client per download. It never uses a proxy (proxy environment variables are ignored),
// sends no credentials, speaks the URL's scheme only, http or https (no other scheme, never a
// switch from one to the other, not even through a redirect) and never follows redirections.
// For https it checks the server's certificate chain and host name against the system's
// certificate authorities (and those of SetCaFile), with TLS 1.2 at least; a failed check
// fails the request, and nothing falls back to plain HTTP. Keeps its connection open until it
// is destroyed.
// Threads: one object serves one thread at a time; separate objects may run on separate
// threads at once. The stall limit is shared by all objects and may be set from any thread.
class THttpClient {
  public:
    // Largest body kept in memory, in bytes. A longer body ends the request as a failure
    // (HTTPMethod returns false), so a misbehaving server cannot exhaust the memory.
    static constexpr std::size_t kMaxDocumentSize = std::size_t{64} * 1024 * 1024;

    // This client's body limit, in bytes, at most kMaxDocumentSize (the default): a body that
    // is announced or grows longer ends the request at once as a failure, BodyTooLarge() true.
    // A small document (a signature) is cut there rather than read on while a server drips.
    std::size_t MaxBodySize() const { return maxBodySize_; }
    void SetMaxBodySize(std::size_t bytes) { maxBodySize_ = std::min(bytes, kMaxDocumentSize); }
    // Whether the last request failed because its body went past MaxBodySize().
    bool BodyTooLarge() const { return bodyTooLarge_; }

    THttpClient();  // never throws; a client that libcurl cannot set up fails each request
    ~THttpClient();
    THttpClient(const THttpClient&) = delete;
    THttpClient& operator=(const THttpClient&) = delete;

    // Sends one request (the download uses "GET"; "HEAD" reads no body; other method names are
    // sent as they are, without a request body) and reads the whole response. Blocks the
    // calling thread until it has ended.
    // true: a response arrived in full (status line, header lines, body), whatever its status
    //   code; ResultCode() and Document() describe it. A redirection counts as the answer.
    // false: no response arrived in full: the host name does not resolve, the server refuses
    //   or cannot be reached, sending or receiving failed, the connection closed before the
    //   announced end of the body, the body exceeds MaxBodySize(), the URL is not an
    //   http:// URL, or a wait for data (connecting, the next header line, the next piece of
    //   the body) lasted longer than StallLimit(). ResultCode() is then 0, Document() empty
    //   and ErrorMessage() says why.
    bool HTTPMethod(const std::string& method, const std::string& url);

    // Status code of the last response that arrived in full; 0 before it and after a failure.
    int ResultCode() const { return resultCode_; }

    // "HTTP <code> <reason>" of the last response that arrived in full, e.g. "HTTP 404 Not
    // Found" ("HTTP 404" when the server sent no reason); empty before it and after a failure.
    const std::string& StatusText() const { return statusText_; }

    // Body bytes of the last response that arrived in full, whatever its status code; empty
    // when that response had no body.
    const std::string& Document() const { return document_; }

    // Why the last request returned false (libcurl's text); empty after a success.
    const std::string& ErrorMessage() const { return errorMessage_; }

    // A PEM file of certificate authorities that https requests trust besides the system's
    // (empty: the system's alone). It is read at each https request; one that cannot be read
    // or holds no certificate fails the request with the file's name and the reason.
    void SetCaFile(const std::string& path) { caFile_ = path; }
    const std::string& CaFile() const { return caFile_; }

    // Creates the file new and writes Document()'s bytes to it with WriteNewFile
    // (platform/file_io.h): a file or link of that name is replaced, never written through.
    // Its EInOutError is passed on.
    void SaveDocumentToFile(const std::string& path) const;

    // Longest wait for data before a request of this client gives up, also the connect
    // time-out. Default 90 s; values below 1 ms count as 1 ms.
    std::chrono::milliseconds StallLimit() const { return stallLimit_; }
    void SetStallLimit(std::chrono::milliseconds limit);

    // This client's stop flag (nullptr: none). Once *flag is true, a request in progress ends
    // within about 250 ms and HTTPMethod returns false with "Stopped by request". The flag must
    // outlive every request.
    void SetRequestStopFlag(const std::atomic<bool>* flag) { stop_ = flag; }

    // A request gives up when fewer than SpeedFloor() bytes/s arrive, on average, for a whole
    // SpeedFloorPeriod(): a server that drips is given up on as well as a silent one. Default
    // 100 bytes/s for 90 s. A period below 1 s counts as 1 s.
    long SpeedFloor() const { return speedFloor_; }
    std::chrono::seconds SpeedFloorPeriod() const { return speedFloorPeriod_; }
    void SetSpeedFloor(long bytesPerSecond, std::chrono::seconds period);

    // Called on the requesting thread while a request runs, whenever body bytes have come:
    // the bytes received so far and the length the answer announced (0 when unknown). For a
    // view that shows the download moving. Empty: none.
    using Progress = std::function<void(std::int64_t received, std::int64_t announced)>;
    void SetProgress(Progress progress) { progress_ = std::move(progress); }

    // The PEM bundle that stands for the system's authorities (empty, the default: libcurl's
    // own, on Debian /etc/ssl/certs). Shared by all objects, may be set from any thread; tests
    // point it at an authority of their own to show that a ca_file adds to the system's.
    static std::string SystemAuthorities();
    static void SetSystemAuthorities(const std::string& bundlePath);

    // Largest ca_file read, in bytes; a PEM bundle of every public authority is about 220 KiB.
    static constexpr std::size_t kMaxCaFileSize = std::size_t{4} * 1024 * 1024;

  private:
    // Sets the https options of the handle; false with errorMessage_ set when the ca_file
    // or the authorities bundle cannot be used.
    bool SetUpTls(std::string& blob);

    std::string caFile_;
    std::size_t maxBodySize_ = kMaxDocumentSize;
    bool bodyTooLarge_ = false;
    const std::atomic<bool>* stop_ = nullptr;
    Progress progress_;
    std::chrono::milliseconds stallLimit_{90'000};
    long speedFloor_ = 100;  // bytes per second
    std::chrono::seconds speedFloorPeriod_{90};
    void* easy_ = nullptr;   // CURL*, reused for every request of this client
    void* multi_ = nullptr;  // CURLM*, drives the transfer and holds the open connection
    int resultCode_ = 0;
    std::string statusText_;
    std::string document_;
    std::string errorMessage_;
};
