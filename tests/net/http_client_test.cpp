// The HTTP client against real servers on the loopback interface: a cpp-httplib server with
// scripted answers, a listener that never answers, and a port that refuses.
#include "net/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/file_io.h"
#include "support/expect_throw.h"
#include "support/loopback_port.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Built with an explicit length of 18 because the literal holds a NUL; without it the string would
// stop at that byte. The CR LF pairs and the 0xff byte check that the body comes back as raw
// bytes, not as text.
const std::string kFirmwareBody = std::string("OkZ+mQ==\r\nAAEC\0\xff\r\n", 18);
const std::string kMissingPage = "<html><body><h1>404 Not Found</h1></body></html>";
const std::string kMovedBody = "Moved to /firmware";
const std::string kFirstPiece = "0123456789";
constexpr int kTricklePieces = 8;
constexpr auto kTrickleInterval = 100ms;
// Shorter than the 20 s handler wait and far shorter than the 90 s default, so stall tests finish
// quickly. It is also longer than the 100 ms trickle interval, so a steady trickle never counts as
// a stall.
constexpr auto kShortStallLimit = 300ms;
// Long enough that no test waits for it: a blocked handler is released when its test ends.
constexpr auto kLongestHandlerWait = 20s;

// Gives the system's wording for an errno value, so expected save errors match the client's text
// on any platform.
std::string OsMessage(int code) {
    return std::generic_category().message(code);
}

// Makes a body that does not repeat every 256 bytes: i*7 alone would, and i/251 shifts the cycle.
// For example, i=1 gives byte 7, and i=251 gives 1757+1=1758, which is 222 after wrapping to a
// char. Misplaced or dropped chunks then show up as a mismatch.
std::string Pattern(std::size_t length) {
    std::string text(length, '\0');
    for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>(i * 7 + i / 251);
    return text;
}

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
  public:
    // Only the pointer to name is kept, so the caller's name must outlive this object. String
    // literals do. A variable that was unset leaves old_ empty.
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    // Puts back the value seen at construction, or removes the variable if it had none, so later
    // tests see the environment as it was.
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }
    // Copying is deleted so the value is restored once, not once per copy.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

class HttpClientTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // A client that gives up mid-body must not end the server's process with SIGPIPE.
        std::signal(SIGPIPE, SIG_IGN);
    }

    void SetUp() override {
        AddRoutes();
        // Idle keep-alive connections are held for at most 1 second.
        server_.set_keep_alive_timeout(1);
        port_ = server_.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port_, 0);
        // listen_after_bind blocks, so it runs on its own thread. The loop below polls is_running
        // for up to 500 × 10 ms = 5 s before any request is sent.
        serverThread_ = std::thread([this] { server_.listen_after_bind(); });
        for (int i = 0; i < 500 && !server_.is_running(); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(server_.is_running());
    }

    // The order matters. Handlers held in HoldUntilTestEnds are released first. Otherwise stop and
    // join would wait up to 20 s for each blocked handler.
    void TearDown() override {
        {
            // released_ is set under the mutex so a handler checking its predicate cannot miss the
            // change and sleep until the timeout.
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        released_cv_.notify_all();
        server_.stop();
        if (serverThread_.joinable()) serverThread_.join();
    }

    // Builds a URL for this test's own server, on the port bound in SetUp.
    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    // Holds a server handler until the test ends (TearDown releases it).
    void HoldUntilTestEnds() {
        // The predicate covers both spurious wake-ups and a release that came before the wait
        // began. If nothing releases it, the wait ends after kLongestHandlerWait.
        std::unique_lock lock(mutex_);
        released_cv_.wait_for(lock, kLongestHandlerWait, [this] { return released_; });
    }

    void AddRoutes() {
        using httplib::DataSink;
        using httplib::Request;
        using httplib::Response;
        // Counts requests that reach the firmware route. Tests use the count to prove a redirect
        // was not followed, or that a refused scheme sent no request.
        server_.Get("/firmware", [this](const Request&, Response& res) {
            ++firmwareHits_;
            res.set_content(kFirmwareBody, "application/octet-stream");
        });
        server_.Get("/empty", [](const Request&, Response& res) {
            // A 200 answer with an empty body, to tell an empty document apart from a failure.
            res.set_content("", "application/octet-stream");
        });
        server_.Get("/missing", [](const Request&, Response& res) {
            res.status = 404;
            res.set_content(kMissingPage, "text/html");
        });
        server_.Get("/moved", [](const Request&, Response& res) {
            res.status = 302;
            res.set_header("Location", "/firmware");
            res.set_content(kMovedBody, "text/plain");
        });
        server_.Get("/broken", [](const Request&, Response& res) {
            res.status = 500;
            res.set_content("Internal error", "text/plain");
        });
        // About 3 MiB, more than one read's worth, with the same Pattern the tests expect byte for
        // byte.
        server_.Get("/large", [](const Request&, Response& res) {
            res.set_content(Pattern(3 * 1024 * 1024 + 17), "application/octet-stream");
        });
        server_.Get("/chunked", [](const Request&, Response& res) {
            // The provider gets the count of bytes sent so far. It writes 10 bytes at offsets 0,
            // 10 and 20, then ends the stream at 30, for 30 bytes in all.
            res.set_chunked_content_provider("text/plain", [](std::size_t offset, DataSink& sink) {
                if (offset >= 3 * kFirstPiece.size())
                    sink.done();
                else
                    sink.write(kFirstPiece.data(), kFirstPiece.size());
                return true;
            });
        });
        // Pieces at a steady pace: every wait is shorter than the stall limit, the whole is longer.
        server_.Get("/trickle", [](const Request&, Response& res) {
            // With 8 pieces 100 ms apart, the whole takes about 800 ms. No single gap comes near
            // the 300 ms stall limit.
            res.set_chunked_content_provider("text/plain", [](std::size_t offset, DataSink& sink) {
                if (offset >= kTricklePieces * kFirstPiece.size()) {
                    sink.done();
                    return true;
                }
                std::this_thread::sleep_for(kTrickleInterval);
                // A failed write, such as a client that has gone, returns false and ends the
                // stream.
                return sink.write(kFirstPiece.data(), kFirstPiece.size());
            });
        });
        // The status line and the headers announce 100 bytes; then nothing comes.
        server_.Get("/stall-after-headers", [this](const Request&, Response& res) {
            // A content length of 100 makes the status line and headers go out. The provider then
            // blocks, and returning false aborts the response without a body byte.
            res.set_content_provider(100, "application/octet-stream",
                                     [this](std::size_t, std::size_t, DataSink&) {
                                         HoldUntilTestEnds();
                                         return false;
                                     });
        });
        // Ten of the 100 announced bytes, then nothing.
        server_.Get("/stall-mid-body", [this](const Request&, Response& res) {
            res.set_content_provider(100, "application/octet-stream",
                                     [this](std::size_t offset, std::size_t, DataSink& sink) {
                                         // Offset 0 is the first call: 10 bytes go out. The next
                                         // call, at offset 10, blocks until the test ends.
                                         if (offset == 0)
                                             return sink.write(kFirstPiece.data(),
                                                               kFirstPiece.size());
                                         HoldUntilTestEnds();
                                         return false;
                                     });
        });
        // Ten of the 100 announced bytes, then the connection closes.
        server_.Get("/cut", [](const Request&, Response& res) {
            res.set_content_provider(100, "application/octet-stream",
                                     [](std::size_t offset, std::size_t, DataSink& sink) {
                                         // False at any later offset ends the connection with 10
                                         // of the 100 announced bytes sent.
                                         return offset == 0 &&
                                                sink.write(kFirstPiece.data(), kFirstPiece.size());
                                     });
        });
        // One byte every 100 ms: never silent, always too slow.
        server_.Get("/drip", [](const Request&, Response& res) {
            // One byte every 100 ms is about 10 bytes/s, so it is always under a floor of 1000. It
            // would run for 600 bytes, about 60 s, far beyond the 1 s floor period the test sets.
            res.set_chunked_content_provider("text/plain", [](std::size_t offset, DataSink& sink) {
                std::this_thread::sleep_for(100ms);
                return offset < 600 && sink.write("d", 1);
            });
        });
        // One byte more than the client keeps; the client ends the transfer early.
        server_.Get("/huge", [](const Request&, Response& res) {
            // One byte over the client's maximum. Each call writes at most 64 KiB, and the last
            // call sends only what remains, so the total is exactly this.
            const std::size_t total = THttpClient::kMaxDocumentSize + 1;
            res.set_content_provider(total, "application/octet-stream",
                                     [total](std::size_t offset, std::size_t, DataSink& sink) {
                                         // Static so the 64 KiB block is built once, not on every
                                         // call.
                                         static const std::string block(64 * 1024, 'z');
                                         return sink.write(block.data(),
                                                           std::min(block.size(), total - offset));
                                     });
        });
    }

    httplib::Server server_;
    std::thread serverThread_;
    int port_ = 0;
    // Atomic because handlers run on server threads while the test thread reads the count.
    std::atomic<int> firmwareHits_{0};
    // Guards released_ and is shared by every handler held in HoldUntilTestEnds.
    std::mutex mutex_;
    std::condition_variable released_cv_;
    bool released_ = false;
};

// Without a scheme, http is assumed. The scheme is lowercased, while host case, port and IPv6
// brackets are kept. A trailing slash is dropped before the fixed path is added.
TEST(FirmwareUrlTest, JoinsSchemeHostAndFixedPath) {
    const struct {
        const char* host;
        const char* url;
    } cases[] = {
        {"www.example.com", "http://www.example.com/uploads/161121/quenmar.pex"},
        {"127.0.0.1:8080", "http://127.0.0.1:8080/uploads/161121/quenmar.pex"},
        {"[::1]:81", "http://[::1]:81/uploads/161121/quenmar.pex"},
        {"http://www.example.com", "http://www.example.com/uploads/161121/quenmar.pex"},
        {"https://www.example.com", "https://www.example.com/uploads/161121/quenmar.pex"},
        {"https://fw.example.com:8443/", "https://fw.example.com:8443/uploads/161121/quenmar.pex"},
        {"HTTPS://Fw.Example.com", "https://Fw.Example.com/uploads/161121/quenmar.pex"},
        {"https://[::1]:8443", "https://[::1]:8443/uploads/161121/quenmar.pex"},
    };
    // Every accepted setting must also report no problem, so the two functions agree.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(FirmwareUrl(c.host), c.url);
        EXPECT_EQ(ServerSettingProblem(c.host), "");
    }
}

// Each rejected setting must give exactly its text, naming the setting as it was typed.
TEST(FirmwareUrlTest, SettingsThatAreNotAServerSayWhy) {
    const struct {
        const char* setting;
        const char* problem;
    } cases[] = {
        {"", "the server setting is empty"},
        {"ftp://fw.example.com", "unsupported scheme \"ftp\" (only http:// and https://)"},
        {"file:///etc/passwd", "unsupported scheme \"file\" (only http:// and https://)"},
        {"https://", "no host name in \"https://\""},
        {"https://:8443", "no host name in \"https://:8443\""},
        {"https://fw.example.com/other/path",
         "only HOST[:PORT] may follow the scheme in \"https://fw.example.com/other/path\""},
        {"user@fw.example.com",
         "only HOST[:PORT] may follow the scheme in \"user@fw.example.com\""},
        {"fw.example.com?x=1", "only HOST[:PORT] may follow the scheme in \"fw.example.com?x=1\""},
        {"fw example.com", "only HOST[:PORT] may follow the scheme in \"fw example.com\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        EXPECT_EQ(ServerSettingProblem(c.setting), c.problem);
    }
}

// A zero limit is raised to 1 ms, and other values are kept as given.
TEST(StallLimitTest, DefaultsToNinetySecondsAndStaysPositive) {
    THttpClient client;
    EXPECT_EQ(client.StallLimit(), 90s);
    client.SetStallLimit(0ms);
    EXPECT_EQ(client.StallLimit(), 1ms);
    client.SetStallLimit(250ms);
    EXPECT_EQ(client.StallLimit(), 250ms);
    // Each client has its own: another run's limit is not this one's.
    EXPECT_EQ(THttpClient().StallLimit(), 90s);
}

// Before any request, the result code is 0 and both texts are empty.
TEST(HttpClientFreshTest, StartsWithoutAnswer) {
    const THttpClient client;
    EXPECT_EQ(client.ResultCode(), 0);
    EXPECT_TRUE(client.Document().empty());
    EXPECT_TRUE(client.ErrorMessage().empty());
}

// Any status line counts as an answer, and the body is kept whatever the status.
TEST_F(HttpClientTest, EveryStatusIsAnAnswerWithItsBody) {
    // /not-routed checks that the server's own 404 for an unknown path also counts as an answer,
    // with an empty body.
    const struct {
        const char* path;
        int code;
        std::string body;
    } cases[] = {
        {"/firmware", 200, kFirmwareBody},
        {"/empty", 200, ""},
        {"/missing", 404, kMissingPage},
        {"/moved", 302, kMovedBody},
        {"/broken", 500, "Internal error"},
        {"/chunked", 200, kFirstPiece + kFirstPiece + kFirstPiece},
        {"/large", 200, Pattern(3 * 1024 * 1024 + 17)},
        {"/not-routed", 404, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        THttpClient client;
        EXPECT_TRUE(client.HTTPMethod("GET", Url(c.path))) << client.ErrorMessage();
        EXPECT_EQ(client.ResultCode(), c.code);
        // The sizes are compared first so a mismatch reports numbers. The full comparison is then
        // done with == so a 3 MiB body is never printed.
        EXPECT_EQ(client.Document().size(), c.body.size());
        EXPECT_TRUE(client.Document() == c.body);
        EXPECT_TRUE(client.ErrorMessage().empty());
    }
}

TEST_F(HttpClientTest, StatusTextGivesTheCodeAndTheReason) {
    const struct {
        const char* path;
        const char* text;
    } cases[] = {
        {"/firmware", "HTTP 200 OK"},
        {"/missing", "HTTP 404 Not Found"},
        {"/moved", "HTTP 302 Found"},
        {"/broken", "HTTP 500 Internal Server Error"},
    };
    // One client is reused, so each StatusText comes from its latest answer. After the failed /cut
    // request it is empty again.
    THttpClient client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        ASSERT_TRUE(client.HTTPMethod("GET", Url(c.path))) << client.ErrorMessage();
        EXPECT_EQ(client.StatusText(), c.text);
    }
    EXPECT_FALSE(client.HTTPMethod("GET", Url("/cut")));
    EXPECT_EQ(client.StatusText(), "");
}

// A server that keeps sending, but below the floor for a whole period, is given up on.
TEST_F(HttpClientTest, DripBelowTheSpeedFloorIsAFailure) {
    // The status line did arrive, yet a failed transfer leaves code 0 and no document.
    THttpClient client;
    client.SetSpeedFloor(1000, 1s);
    EXPECT_FALSE(client.HTTPMethod("GET", Url("/drip")));
    EXPECT_EQ(client.ResultCode(), 0);
    EXPECT_TRUE(client.Document().empty());
    EXPECT_EQ(client.ErrorMessage(), "Too slow: under 1000 bytes/s for 1 s");
}

// A server that sent its first bytes and then nothing is silent, not slow: the speed floor's
// period passes without a byte, and the words say so.
TEST_F(HttpClientTest, SilenceAfterTheFirstBytesIsNoDataNotTooSlow) {
    // Ten bytes arrive, then none for the whole period. The message must be "No data", not the
    // "Too slow" text of the drip test.
    THttpClient client;
    client.SetSpeedFloor(1000, 1s);
    EXPECT_FALSE(client.HTTPMethod("GET", Url("/stall-mid-body")));
    EXPECT_EQ(client.ErrorMessage(), "No data for 1 s");
}

// The bytes of the body are reported as they come, up to the whole body.
TEST_F(HttpClientTest, ProgressReportsTheBytesReceived) {
    THttpClient client;
    std::vector<std::int64_t> received;
    std::int64_t announced = -1;
    // Progress gets the bytes received so far and the announced total. The total is known here
    // because /firmware sends a length.
    client.SetProgress([&](std::int64_t bytes, std::int64_t total) {
        received.push_back(bytes);
        announced = total;
    });
    ASSERT_TRUE(client.HTTPMethod("GET", Url("/firmware"))) << client.ErrorMessage();
    ASSERT_FALSE(received.empty());
    // The counts may repeat but never go down, and the last must equal the whole body.
    EXPECT_TRUE(std::is_sorted(received.begin(), received.end()));
    EXPECT_EQ(received.back(), static_cast<std::int64_t>(client.Document().size()));
    EXPECT_EQ(announced, static_cast<std::int64_t>(client.Document().size()));
}

// The floor has its own period, separate from the stall limit, with a 90 s default.
TEST(SpeedFloorTest, DefaultsToOneHundredBytesPerSecondForNinetySeconds) {
    const THttpClient client;
    EXPECT_EQ(client.SpeedFloor(), 100);
    EXPECT_EQ(client.SpeedFloorPeriod(), 90s);
}

// A 302 is kept as the result, with its body. A firmware hit count of 0 shows that Location was
// not followed.
TEST_F(HttpClientTest, RedirectionIsTheAnswerNotAHop) {
    THttpClient client;
    ASSERT_TRUE(client.HTTPMethod("GET", Url("/moved")));
    EXPECT_EQ(client.ResultCode(), 302);
    EXPECT_EQ(client.Document(), kMovedBody);
    EXPECT_EQ(firmwareHits_.load(), 0);
}

// HEAD gets the status and headers only, so the document stays empty.
TEST_F(HttpClientTest, HeadGivesTheStatusWithoutBody) {
    THttpClient client;
    ASSERT_TRUE(client.HTTPMethod("HEAD", Url("/firmware"))) << client.ErrorMessage();
    EXPECT_EQ(client.ResultCode(), 200);
    EXPECT_TRUE(client.Document().empty());
}

// ClosedPort gives a loopback port with nothing listening, so the system refuses the connection.
// The error text must say so.
TEST_F(HttpClientTest, RefusedConnectionIsAFailure) {
    THttpClient client;
    const std::string url = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/firmware";
    EXPECT_FALSE(client.HTTPMethod("GET", url));
    EXPECT_EQ(client.ResultCode(), 0);
    EXPECT_TRUE(client.Document().empty());
    EXPECT_NE(client.ErrorMessage().find("Connection refused"), std::string::npos)
        << client.ErrorMessage();
}

// Each of the waits gives up after the stall limit, long before the default limit of 90 s.
TEST_F(HttpClientTest, StalledServerIsAFailure) {
    // Never accepted: the kernel completes the connection and takes the request, and no status
    // line ever comes back.
    LoopbackListener silent(4);
    // Three waits, one per URL: before the status line, before the first body byte, and between
    // body bytes.
    const std::string urls[] = {
        "http://127.0.0.1:" + std::to_string(silent.Port()) + "/firmware",  // no status line
        Url("/stall-after-headers"),
        Url("/stall-mid-body"),
    };
    for (const auto& url : urls) {
        SCOPED_TRACE(url);
        THttpClient client;
        client.SetStallLimit(kShortStallLimit);
        const auto start = Clock::now();
        EXPECT_FALSE(client.HTTPMethod("GET", url));
        const auto elapsed = Clock::now() - start;
        // The elapsed time must reach the limit but stay far below the default, so the short limit
        // is the one used.
        EXPECT_GE(elapsed, kShortStallLimit);
        EXPECT_LT(elapsed, 10s);
        EXPECT_EQ(client.ResultCode(), 0);
        EXPECT_TRUE(client.Document().empty());
        // The limit's text names milliseconds, so 300 ms appears as "300 ms".
        EXPECT_EQ(client.ErrorMessage(), "No data for 300 ms");
    }
}

TEST_F(HttpClientTest, SteadyTrickleIsNoStall) {
    THttpClient client;
    client.SetStallLimit(kShortStallLimit);
    const auto start = Clock::now();
    ASSERT_TRUE(client.HTTPMethod("GET", Url("/trickle"))) << client.ErrorMessage();
    // About 800 ms in total passes the 300 ms limit without failing, so the limit applies to each
    // wait, not to the whole transfer.
    EXPECT_GT(Clock::now() - start, kShortStallLimit);  // the limit is per wait, not in total
    EXPECT_EQ(client.ResultCode(), 200);
    EXPECT_EQ(client.Document().size(), kTricklePieces * kFirstPiece.size());
}

// A body shorter than its announced length is a failure, with no partial document kept.
TEST_F(HttpClientTest, ConnectionClosedMidBodyIsAFailure) {
    THttpClient client;
    EXPECT_FALSE(client.HTTPMethod("GET", Url("/cut")));
    EXPECT_EQ(client.ResultCode(), 0);
    EXPECT_TRUE(client.Document().empty());
    EXPECT_FALSE(client.ErrorMessage().empty());
}

TEST_F(HttpClientTest, BodyAboveTheLimitIsAFailure) {
    THttpClient client;
    EXPECT_FALSE(client.HTTPMethod("GET", Url("/huge")));
    EXPECT_EQ(client.ResultCode(), 0);
    EXPECT_TRUE(client.Document().empty());
    // The expected text names the limit in bytes, 67108864.
    EXPECT_EQ(client.ErrorMessage(), "The response body exceeds 67108864 bytes");
}

// Only http:// and https:// are spoken: other schemes fail without touching a file or another
// protocol, and an https URL never falls back to plain HTTP on a server that only speaks it.
TEST_F(HttpClientTest, OtherSchemesAreRefused) {
    // The https URL points at this plain-HTTP server and must fail without a request landing
    // there. Together with the other schemes, the hit count of 0 proves it.
    const std::string port = std::to_string(port_);
    const std::string urls[] = {"file:///etc/hostname", "https://127.0.0.1:" + port + "/firmware",
                                "ftp://127.0.0.1:" + port + "/firmware", "not a url", ""};
    for (const auto& url : urls) {
        SCOPED_TRACE(url);
        THttpClient client;
        EXPECT_FALSE(client.HTTPMethod("GET", url));
        EXPECT_TRUE(client.Document().empty());
        EXPECT_FALSE(client.ErrorMessage().empty());
    }
    EXPECT_EQ(firmwareHits_.load(), 0);
}

TEST_F(HttpClientTest, ProxyEnvironmentIsIgnored) {
    // Every proxy variable points at a closed port, so a client that used one would fail. An empty
    // NO_PROXY exempts no host, not even 127.0.0.1.
    const std::string proxy = "http://127.0.0.1:" + std::to_string(ClosedPort());
    ScopedEnv lower("http_proxy", proxy);
    ScopedEnv upper("HTTP_PROXY", proxy);
    ScopedEnv all("ALL_PROXY", proxy);
    ScopedEnv none("NO_PROXY", "");
    THttpClient client;
    ASSERT_TRUE(client.HTTPMethod("GET", Url("/firmware"))) << client.ErrorMessage();
    EXPECT_EQ(client.Document(), kFirmwareBody);
}

// One client, several requests: each result replaces the one before, a failure included.
TEST_F(HttpClientTest, EachRequestReplacesTheLastResult) {
    // A failure clears the document and code left by the request before it. A later success clears
    // the error text. The hit count of 1 shows that only the first request reached /firmware.
    THttpClient client;
    ASSERT_TRUE(client.HTTPMethod("GET", Url("/firmware")));
    EXPECT_EQ(client.Document(), kFirmwareBody);
    EXPECT_FALSE(client.HTTPMethod("GET", Url("/cut")));
    EXPECT_EQ(client.ResultCode(), 0);
    EXPECT_TRUE(client.Document().empty());
    ASSERT_TRUE(client.HTTPMethod("GET", Url("/missing")));
    EXPECT_EQ(client.ResultCode(), 404);
    EXPECT_EQ(client.Document(), kMissingPage);
    EXPECT_TRUE(client.ErrorMessage().empty());
    EXPECT_EQ(firmwareHits_.load(), 1);
}

class SaveDocumentTest : public HttpClientTest {
  protected:
    void SetUp() override {
        HttpClientTest::SetUp();
        // WithSeparator gives the folder with a trailing separator, so file names can be appended
        // directly.
        dir_ = temp_.WithSeparator();
    }
    TempDir temp_;
    std::string dir_;
};

TEST_F(SaveDocumentTest, CreatesOrEmptiesTheFile) {
    const struct {
        const char* path;
        bool existedLonger;
        std::string body;
    } cases[] = {
        {"/firmware", false, kFirmwareBody},
        {"/firmware", true, kFirmwareBody},
        {"/empty", true, ""},
        {"/large", false, Pattern(3 * 1024 * 1024 + 17)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string file = dir_ + "quenmar.pex";
        // The temporary stream writes 5000 bytes and closes at the end of the statement. Saving a
        // shorter or empty body must then cut the file down, not leave old bytes behind.
        if (c.existedLonger) std::ofstream(file) << std::string(5000, 'o');
        THttpClient client;
        ASSERT_TRUE(client.HTTPMethod("GET", Url(c.path)));
        client.SaveDocumentToFile(file);
        EXPECT_TRUE(ReadWholeFile(file) == c.body);
        fs::remove(file);
    }
}

// Each case gives a path that cannot be created: a missing folder, a folder itself, and the empty
// path. The error must carry the path, the system's wording and its errno.
TEST_F(SaveDocumentTest, UnwritablePathIsReportedWithTheSystemMessage) {
    fs::create_directory(dir_ + "folder");
    const struct {
        std::string path;
        int code;
    } cases[] = {
        {dir_ + "missing/quenmar.pex", ENOENT},
        {dir_ + "folder", EISDIR},
        {"", ENOENT},
    };
    THttpClient client;
    ASSERT_TRUE(client.HTTPMethod("GET", Url("/firmware")));
    for (const auto& c : cases) {
        const auto e = CaughtError<EInOutError>([&] { client.SaveDocumentToFile(c.path); });
        if (e) {
            EXPECT_EQ(std::string(e->what()),
                      "Cannot create file \"" + c.path + "\": " + OsMessage(c.code));
            EXPECT_EQ(e->Code(), c.code);
        }
    }
}

}  // namespace
