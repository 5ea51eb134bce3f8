// Where the signature comes from: beside a local file, and from a real loopback web server at
// the download's URL + ".minisig". Keys and signatures come from the real minisign tool.
#include "signing/signature_source.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include "net/http_client.h"
#include "support/loopback_port.h"
#include "support/minisign_tool.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using quenmar::signing::Cause;
using quenmar::signing::FetchSignature;
using quenmar::signing::kMaxSignatureBytes;
using quenmar::signing::LocateSignature;
using quenmar::signing::SignatureSource;
using quenmar::signing::Verdict;
using quenmar::signing::VerifyFirmware;
using testsupport::MinisignKey;

// Signed into each test's signature and expected back from every good verification.
const std::string kComment = "version 3.0";

// Each test gets a fresh folder, key and signature, because several tests delete or replace the
// signature file.
class SignatureSourceTest : public testing::Test {
  protected:
    void SetUp() override {
        firmware_ = ReadWholeFile(TestDataFile("firmware/data-0-255.hex"));
        pex_ = dir_.Write("fw.pex", firmware_);
        // Writes fw.pex.minisig beside the firmware, the path LocateSignature checks.
        key_.Sign(pex_, kComment);
        signature_ = ReadWholeFile(pex_ + ".minisig");
        ASSERT_FALSE(signature_.empty());
    }

    // Declared before key_. Members are built in declaration order, so the folder exists when key_
    // is made inside it.
    TempDir dir_;
    MinisignKey key_{dir_, "maker"};
    std::string firmware_;
    std::string pex_;
    std::string signature_;
};

TEST_F(SignatureSourceTest, LocalFileWithItsSignatureBesideIt) {
    const SignatureSource source = LocateSignature(pex_);
    EXPECT_EQ(source.outcome, SignatureSource::Outcome::Found);
    EXPECT_EQ(source.where, pex_ + ".minisig");
    // VerifyFirmware takes the source itself, so a missing or failed source turns into a refusal
    // that carries its detail.
    const Verdict v = VerifyFirmware(firmware_, source, key_.publicKey);
    EXPECT_TRUE(v.ok) << v.words;
    EXPECT_EQ(v.trustedComment, kComment);
}

TEST_F(SignatureSourceTest, LocalFileWithoutSignatureIsNotSigned) {
    // Removing the signature made in SetUp leaves an unsigned file.
    std::filesystem::remove(pex_ + ".minisig");
    const SignatureSource source = LocateSignature(pex_);
    EXPECT_EQ(source.outcome, SignatureSource::Outcome::Missing);
    const Verdict v = VerifyFirmware(firmware_, source, key_.publicKey);
    EXPECT_EQ(v.cause, Cause::NotSigned);
    EXPECT_EQ(v.words, "the firmware file is not signed");
    // `detail` names the path looked for and the reason, while `words` stays generic.
    EXPECT_EQ(v.detail, pex_ + ".minisig: no such file");
}

// A signature file far beyond the limit is read only up to just past it.
TEST_F(SignatureSourceTest, OversizedLocalSignatureIsReadBoundedAndRefused) {
    // 1 MiB of newlines after a good signature.
    dir_.Write("fw.pex.minisig", signature_ + std::string(1024 * 1024, '\n'));
    const SignatureSource source = LocateSignature(pex_);
    ASSERT_EQ(source.outcome, SignatureSource::Outcome::Found);
    // One byte past the limit is read: enough to show the file is too large, without reading the
    // rest.
    EXPECT_EQ(source.text->size(), kMaxSignatureBytes + 1);
    EXPECT_EQ(VerifyFirmware(firmware_, source, key_.publicKey).cause, Cause::SignatureTooLarge);
}

TEST_F(SignatureSourceTest, FolderInPlaceOfTheSignatureIsUnavailable) {
    std::filesystem::remove(pex_ + ".minisig");
    // A folder under the signature's name exists but cannot be read as a file, so the outcome is
    // Failed rather than Missing.
    std::filesystem::create_directory(pex_ + ".minisig");
    const SignatureSource source = LocateSignature(pex_);
    EXPECT_EQ(source.outcome, SignatureSource::Outcome::Failed);
    const Verdict v = VerifyFirmware(firmware_, source, key_.publicKey);
    EXPECT_EQ(v.cause, Cause::SignatureUnavailable);
    EXPECT_EQ(v.words, "the signature file could not be read: not a regular file");
}

class DownloadedSignature : public SignatureSourceTest {
  protected:
    // Writing to a socket the client has closed would raise SIGPIPE and end the process. Ignoring
    // it turns that into a write error on the server thread.
    static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

    void SetUp() override {
        SignatureSourceTest::SetUp();
        // Only these paths have handlers, so /unsigned/... gets the server's 404.
        server_.Get("/signed/quenmar.pex.minisig",
                    [this](const httplib::Request&, httplib::Response& res) {
                        // signature_ is read when a request arrives, after SetUp has filled it.
                        res.set_content(signature_, "text/plain");
                    });
        server_.Get("/broken/quenmar.pex.minisig",
                    [](const httplib::Request&, httplib::Response& res) {
                        res.status = 500;
                        res.set_content("oops", "text/plain");
                    });
        server_.Get("/huge/quenmar.pex.minisig",
                    [this](const httplib::Request&, httplib::Response& res) {
                        // Far past the limit, and sent with its length announced.
                        res.set_content(signature_ + std::string(100000, '\n'), "text/plain");
                    });
        // A signature that never ends: 200 bytes every 50 ms, its length never announced.
        server_.Get("/endless/quenmar.pex.minisig",
                    [this](const httplib::Request&, httplib::Response& res) {
                        res.set_chunked_content_provider(
                            "text/plain", [this](std::size_t, httplib::DataSink& sink) {
                                std::this_thread::sleep_for(50ms);
                                // Added to on the server thread and read by the test, hence
                                // atomic. It shows how far the client let the server go.
                                endlessSent_ += 200;
                                return sink.write(std::string(200, 'A').data(), 200);
                            });
                    });
        // Headers, then silence.
        server_.Get("/silent/quenmar.pex.minisig",
                    [](const httplib::Request&, httplib::Response& res) {
                        res.set_chunked_content_provider(
                            "text/plain", [](std::size_t, httplib::DataSink& sink) {
                                std::this_thread::sleep_for(1s);
                                // The single byte is written only after a 1 s pause, and false is
                                // returned whatever the write did, which ends the stream.
                                return sink.write("x", 1) && false;
                            });
                    });
        port_ = server_.bind_to_any_port("127.0.0.1");
        // A non-positive port means no loopback port could be bound.
        ASSERT_GT(port_, 0);
        // listen_after_bind blocks, so it runs on its own thread until TearDown stops it.
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // Waits up to 500 × 10 ms = 5 s for the server to start.
        for (int i = 0; i < 500 && !server_.is_running(); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(server_.is_running());
    }
    void TearDown() override {
        // stop makes listen_after_bind return, so the join below does not hang.
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    std::string Url(const std::string& folder) const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/" + folder + "/quenmar.pex";
    }

    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::atomic<std::size_t> endlessSent_{0};
};

TEST_F(DownloadedSignature, SignatureBesideTheFileIsFetchedAndVerifies) {
    THttpClient client;
    const SignatureSource source = FetchSignature(client, Url("signed"));
    EXPECT_EQ(source.outcome, SignatureSource::Outcome::Found);
    EXPECT_EQ(source.where, Url("signed") + ".minisig");
    const Verdict v = VerifyFirmware(firmware_, source, key_.publicKey);
    EXPECT_TRUE(v.ok) << v.words;
    EXPECT_EQ(v.trustedComment, kComment);
}

TEST_F(DownloadedSignature, EachWayOfNotHavingItNamesItsCause) {
    // For the closed-port case only the fixed prefix is compared, since the system's error text
    // follows it; that text is checked after the loop.
    const struct {
        std::string url;
        SignatureSource::Outcome outcome;
        Cause cause;
        std::string words;
    } cases[] = {
        {Url("unsigned"), SignatureSource::Outcome::Missing, Cause::NotSigned,
         "the firmware file is not signed"},
        {Url("broken"), SignatureSource::Outcome::Failed, Cause::SignatureUnavailable,
         "the signature file could not be read: HTTP 500 Internal Server Error"},
        {Url("huge"), SignatureSource::Outcome::TooLarge, Cause::SignatureTooLarge,
         "the signature file is too large (over 8192 bytes)"},
        {"http://127.0.0.1:" + std::to_string(ClosedPort()) + "/quenmar.pex",
         SignatureSource::Outcome::Failed, Cause::SignatureUnavailable,
         "the signature file could not be read: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        THttpClient client;
        const SignatureSource source = FetchSignature(client, c.url);
        EXPECT_EQ(source.outcome, c.outcome);
        const Verdict v = VerifyFirmware(firmware_, source, key_.publicKey);
        EXPECT_FALSE(v.ok);
        EXPECT_EQ(v.cause, c.cause) << v.words;
        EXPECT_EQ(v.words.substr(0, c.words.size()), c.words);
    }
    THttpClient client;
    const Verdict missing =
        VerifyFirmware(firmware_, FetchSignature(client, Url("unsigned")), key_.publicKey);
    // A 404 counts as Missing, not Failed, and its detail keeps the URL and the status line.
    EXPECT_EQ(missing.detail, Url("unsigned") + ".minisig: HTTP 404 Not Found");
    const Verdict down = VerifyFirmware(
        firmware_,
        FetchSignature(client, "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x.pex"),
        key_.publicKey);
    // The socket error text is carried into the words.
    EXPECT_NE(down.words.find("Connection refused"), std::string::npos) << down.words;
}

// A signature served slowly and without end is cut at the size limit, not read on to the
// client's limit for a firmware body; the client keeps that limit for its next request.
TEST_F(DownloadedSignature, EndlessSignatureIsCutAtTheSizeLimit) {
    THttpClient client;
    const SignatureSource source = FetchSignature(client, Url("endless"));
    EXPECT_EQ(source.outcome, SignatureSource::Outcome::TooLarge);
    EXPECT_EQ(source.detail, "The response body exceeds 8192 bytes");
    // At 200 bytes per 50 ms, the 8192-byte limit is passed after about 41 writes, some 2 s. The 4
    // KiB margin allows for chunks already sent when the client stops.
    EXPECT_LT(endlessSent_.load(), kMaxSignatureBytes + 4 * 1024) << "read on past the limit";
    // After the fetch, the client's body limit is still kMaxDocumentSize, ready for a firmware
    // download.
    EXPECT_EQ(client.MaxBodySize(), THttpClient::kMaxDocumentSize);
    const Verdict v = VerifyFirmware(firmware_, source, key_.publicKey);
    EXPECT_EQ(v.cause, Cause::SignatureTooLarge);
    EXPECT_EQ(v.words, "the signature file is too large (over 8192 bytes)");
    // `detail` joins the URL and the client's message.
    EXPECT_EQ(v.detail, Url("endless") + ".minisig: The response body exceeds 8192 bytes");
}

// A signature whose server goes silent is given up on at the client's stall limit.
TEST_F(DownloadedSignature, SilentSignatureEndsAtTheStallLimit) {
    THttpClient client;
    // 300 ms is well under the server's 1 s pause, so the stall limit fires before the single byte
    // arrives.
    client.SetStallLimit(300ms);
    const SignatureSource source = FetchSignature(client, Url("silent"));
    EXPECT_EQ(source.outcome, SignatureSource::Outcome::Failed);
    EXPECT_EQ(source.detail, "No data for 300 ms");
    EXPECT_EQ(VerifyFirmware(firmware_, source, key_.publicKey).cause,
              Cause::SignatureUnavailable);
}

}  // namespace
