// HTTPS against real TLS servers on the loopback interface (cpp-httplib over OpenSSL), whose
// certificates come from test authorities that the openssl command line makes for the suite.
// Neither authority is in the system's store, so only a ca_file (or a stand-in for the
// system's bundle) makes them trusted.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "net/http_client.h"
#include "support/loopback_port.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Document() is compared with this byte for byte, so any change to the body's bytes between
// handler and client would fail the comparison.
const std::string kBody = "OkZ+mQ==\r\n";

// Standard input comes from /dev/null so that a prompt from openssl cannot block the suite, and
// all output is discarded. On failure, the whole command line is printed beside the failed
// assertion.
void Openssl(const std::string& args) {
    const std::string command = "openssl " + args + " </dev/null >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
}

// An authority NAME.pem / NAME.key in `dir`, and certificates it issues.
struct TestAuthority {
    // This is a reference, so the TempDir must outlive the authority. Pki declares dir before its
    // authorities for this reason.
    const TempDir& dir;
    std::string name;

    TestAuthority(const TempDir& folder, const std::string& authorityName)
        : dir(folder), name(authorityName) {
        // This makes a self-signed P-256 authority valid for two days. The critical CA:TRUE and
        // keyCertSign let it sign the server certificates made by Issue. The paths are
        // single-quoted for the shell.
        Openssl("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -keyout '" +
                dir.File(name + ".key") + "' -out '" + dir.File(name + ".pem") +
                "' -subj '/CN=" + name + "' -addext basicConstraints=critical,CA:TRUE" +
                " -addext keyUsage=critical,keyCertSign,cRLSign");
    }
    std::string Pem() const { return dir.File(name + ".pem"); }

    // A server certificate CERT.pem with key CERT.key for `altNames` (e.g. "IP:127.0.0.1").
    void Issue(const std::string& cert, const std::string& altNames) const {
        const std::string base = dir.File(cert);
        // The extension file gives the certificate its subject alternative names, marks it as no
        // authority, and limits it to server use. The x509 step below applies it when signing.
        dir.Write(cert + ".ext", "subjectAltName=" + altNames +
                                     "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
        Openssl("req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout '" + base +
                ".key' -out '" + base + ".csr' -subj '/CN=" + cert + "'");
        // The request is signed with this authority's key. -CAcreateserial writes a serial file
        // next to the authority's files on first use.
        Openssl("x509 -req -days 2 -in '" + base + ".csr' -CA '" + Pem() + "' -CAkey '" +
                dir.File(name + ".key") + "' -CAcreateserial -out '" + base + ".pem' -extfile '" +
                base + ".ext'");
    }
};

// A TLS server on 127.0.0.1 with one certificate, serving /firmware and a redirect.
class TlsServer {
  public:
    // The server loads CERTBASE.pem and CERTBASE.key. is_valid() is checked so that a certificate
    // that failed to load is reported under its base name.
    TlsServer(const std::string& certBase, const std::string& redirectTo)
        : server_((certBase + ".pem").c_str(), (certBase + ".key").c_str()) {
        EXPECT_TRUE(server_.is_valid()) << certBase;
        server_.Get("/firmware", [this](const httplib::Request&, httplib::Response& res) {
            // Tests check that this count is still 0 to show that a refused connection never
            // reached the handler.
            ++hits;
            res.set_content(kBody, "application/octet-stream");
        });
        // redirectTo is captured by value because the handler runs after the constructor's
        // argument is gone.
        server_.Get("/moved", [redirectTo](const httplib::Request&, httplib::Response& res) {
            res.status = 302;
            res.set_header("Location", redirectTo);
        });
        port = server_.bind_to_any_port("127.0.0.1");
        EXPECT_GT(port, 0);
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // The loop waits up to 500 × 10 ms = 5 s for the listening thread to start before any test
        // connects.
        for (int i = 0; i < 500 && !server_.is_running(); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(server_.is_running());
    }
    ~TlsServer() {
        // Stopping must come before the join, otherwise listen_after_bind never returns and the
        // join blocks.
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    std::string Url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(port) + path;
    }

    // This is atomic because the handler increments it on the server thread while the test thread
    // reads it.
    std::atomic<int> hits{0};
    int port = 0;

  private:
    httplib::SSLServer server_;
    std::thread thread_;
};

// Authorities and certificates, made once for the suite.
struct Pki {
    TempDir dir;
    // Members are built in declaration order, so dir exists before either authority writes into
    // it.
    TestAuthority authority{dir, "quenmar-test-ca"};
    TestAuthority second{dir, "second-test-ca"};
    Pki() {
        authority.Issue("by-ip", "IP:127.0.0.1");
        authority.Issue("by-name", "DNS:localhost");
        second.Issue("second", "IP:127.0.0.1");
        dir.Write("not-pem.txt", "just text\n");
    }
};
Pki* gPki = nullptr;

class Https : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        // A write to a socket the peer has closed, such as a TLS client talking to the plain
        // server, then fails with an error instead of ending the test process.
        std::signal(SIGPIPE, SIG_IGN);
        gPki = new Pki;
    }
    static void TearDownTestSuite() {
        delete gPki;
        gPki = nullptr;
    }
    void SetUp() override {
        // The plain server is the target of the TLS server's /moved redirect and the wrong
        // endpoint for an https URL. Its hit count shows whether anything reached it.
        plain_.Get("/firmware", [this](const httplib::Request&, httplib::Response& res) {
            ++plainHits_;
            res.set_content(kBody, "application/octet-stream");
        });
        plainPort_ = plain_.bind_to_any_port("127.0.0.1");
        ASSERT_GT(plainPort_, 0);
        plainThread_ = std::thread([this] { plain_.listen_after_bind(); });
        for (int i = 0; i < 500 && !plain_.is_running(); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(plain_.is_running());
        // This must run after plainPort_ is known, because the redirect target is built from it.
        server_ = std::make_unique<TlsServer>(gPki->dir.File("by-ip"), PlainUrl("/firmware"));
    }
    void TearDown() override {
        server_.reset();
        plain_.stop();
        if (plainThread_.joinable()) plainThread_.join();
        THttpClient::SetSystemAuthorities("");
    }
    std::string PlainUrl(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(plainPort_) + path;
    }
    static std::string CaFile() { return gPki->authority.Pem(); }

    httplib::Server plain_;
    int plainPort_ = 0;
    std::thread plainThread_;
    std::atomic<int> plainHits_{0};
    std::unique_ptr<TlsServer> server_;
};

TEST_F(Https, CertificateFromTheCaFileIsAccepted) {
    THttpClient client;
    client.SetCaFile(CaFile());
    ASSERT_TRUE(client.HTTPMethod("GET", server_->Url("/firmware"))) << client.ErrorMessage();
    EXPECT_EQ(client.ResultCode(), 200);
    EXPECT_EQ(client.Document(), kBody);
    EXPECT_EQ(client.ErrorMessage(), "");
}

// Each failed check names its cause, and nothing reaches a server in plain HTTP instead.
TEST_F(Https, FailedChecksNameTheirCause) {
    const TlsServer wrongName(gPki->dir.File("by-name"), "/");
    const std::string down = "https://127.0.0.1:" + std::to_string(ClosedPort()) + "/firmware";
    // says is searched as a substring. Where the exact reason may vary, only a prefix such as
    // "certificate verify failed: " is given.
    const struct {
        const char* name;
        std::string url;
        std::string caFile;
        std::string says;
    } cases[] = {
        {"authority not trusted", server_->Url("/firmware"), "",
         "certificate verify failed: unable to get local issuer certificate"},
        {"certificate for localhost reached as 127.0.0.1", wrongName.Url("/firmware"), CaFile(),
         "certificate verify failed: no alternative certificate subject name matches target host "
         "name '127.0.0.1'"},
        {"another authority's ca_file", server_->Url("/firmware"), gPki->second.Pem(),
         "certificate verify failed: "},
        {"server down", down, CaFile(), "Connection refused"},
        {"plain HTTP server behind an https URL",
         "https://127.0.0.1:" + std::to_string(plainPort_) + "/firmware", CaFile(),
         "TLS handshake failed: "},
        {"ca_file missing", server_->Url("/firmware"), gPki->dir.File("absent.pem"),
         "cannot read the ca_file \"" + gPki->dir.File("absent.pem") +
             "\": No such file or directory"},
        {"ca_file without a certificate", server_->Url("/firmware"), gPki->dir.File("not-pem.txt"),
         "the ca_file \"" + gPki->dir.File("not-pem.txt") + "\" holds no PEM certificate"},
        {"ca_file is a folder", server_->Url("/firmware"), gPki->dir.Path().string(),
         "\": not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh client for each case keeps a ca_file or an error from one case out of the next.
        THttpClient client;
        client.SetCaFile(c.caFile);
        EXPECT_FALSE(client.HTTPMethod("GET", c.url));
        // On every failure, the result code and document stay empty alongside the error message.
        EXPECT_EQ(client.ResultCode(), 0);
        EXPECT_EQ(client.Document(), "");
        EXPECT_NE(client.ErrorMessage().find(c.says), std::string::npos) << client.ErrorMessage();
    }
    // Zero hits on all three servers shows that no failing case was served, including the plain
    // server reached by an https URL.
    EXPECT_EQ(server_->hits.load(), 0);
    EXPECT_EQ(wrongName.hits.load(), 0);
    EXPECT_EQ(plainHits_.load(), 0);
}

// A ca_file adds its authority to the system's: with a stand-in for the system's bundle, the
// servers of both authorities pass, and without the ca_file only the system's one does.
TEST_F(Https, CaFileAddsToTheSystemAuthorities) {
    const TlsServer secondServer(gPki->dir.File("second"), "/");
    // The second authority plays the system's bundle, so secondServer should pass even without a
    // ca_file.
    THttpClient::SetSystemAuthorities(gPki->second.Pem());
    THttpClient withCaFile;
    withCaFile.SetCaFile(CaFile());
    EXPECT_TRUE(withCaFile.HTTPMethod("GET", server_->Url("/firmware")))
        << withCaFile.ErrorMessage();
    EXPECT_TRUE(withCaFile.HTTPMethod("GET", secondServer.Url("/firmware")))
        << withCaFile.ErrorMessage();

    THttpClient systemOnly;
    EXPECT_TRUE(systemOnly.HTTPMethod("GET", secondServer.Url("/firmware")))
        << systemOnly.ErrorMessage();
    // Without the ca_file, the first authority is unknown, so by-ip fails verification.
    EXPECT_FALSE(systemOnly.HTTPMethod("GET", server_->Url("/firmware")));
    EXPECT_NE(systemOnly.ErrorMessage().find("certificate verify failed: "), std::string::npos)
        << systemOnly.ErrorMessage();
}

// A redirect from https to http is the answer, never a hop to plain HTTP.
TEST_F(Https, RedirectToPlainHttpIsNotFollowed) {
    THttpClient client;
    client.SetCaFile(CaFile());
    // The 302 itself is the successful result, and the plain server's zero hits show that the
    // Location was not followed.
    ASSERT_TRUE(client.HTTPMethod("GET", server_->Url("/moved"))) << client.ErrorMessage();
    EXPECT_EQ(client.ResultCode(), 302);
    EXPECT_EQ(plainHits_.load(), 0);
}

// The download URL built from an https setting reaches the TLS server.
TEST_F(Https, HttpsServerSettingGivesAVerifiedDownload) {
    // The upper-case scheme and trailing slash check that the setting is accepted and normalised.
    // FirmwareUrl must yield the same lower-case https URL that TlsServer::Url builds.
    const std::string setting = "HTTPS://127.0.0.1:" + std::to_string(server_->port) + "/";
    EXPECT_EQ(ServerSettingProblem(setting), "");
    const std::string url = FirmwareUrl(setting);
    EXPECT_EQ(url, server_->Url(kFirmwarePath));
    THttpClient client;
    client.SetCaFile(CaFile());
    ASSERT_TRUE(client.HTTPMethod("GET", url)) << client.ErrorMessage();
    EXPECT_EQ(client.ResultCode(), 404);  // the server has no such path; it was reached
}

}  // namespace
