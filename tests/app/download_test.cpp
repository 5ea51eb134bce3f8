// Step 2 through the real window: the download from a loopback HTTP server and the local file.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QComboBox>
#include <QFile>
#include <QGroupBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include "net/http_client.h"
#include "platform/working_folder.h"
#include "firmware/pex_writer.h"
#include "support/hex_records.h"
#include "support/device_sim.h"
#include "support/loopback_port.h"
#include "support/minisign_tool.h"
#include "window_fixture.h"

namespace fs = std::filesystem;
using quenmar::engine::RunLimits;

namespace {

constexpr const char* kPassphrase = "t3st!";
constexpr const char* kNetworkFailure =
    "Problem with internet download firmware file\r\nTry to use local firmware file.";
constexpr const char* kBadDownload = "Error detected in the update downloaded file.\r\nSorry, we can't continue.";
constexpr const char* kBadLocalFile = "Error detect in update file. \r\nSorry, we can't continue.";

// 0x00..0xC7 at 0..199 in 16-byte records (the last one 8 bytes), then an end record.
std::vector<std::string> Records200() {
    return testsupport::HexDataRecords(testsupport::BytesOf(200, [](int i) { return i; }));
}

class DownloadTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        port_ = server_.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port_, 0);
        server_.Get("/uploads/161121/quenmar.pex", [this](const httplib::Request&, httplib::Response& res) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ++requests_;
                requestedAt_ = std::chrono::steady_clock::now();
            }
            Respond(res);
        });
        server_.Get("/elsewhere", [this](const httplib::Request&, httplib::Response& res) {
            followed_ = true;
            res.set_content(goodPex_, "application/octet-stream");
        });
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        goodPex_ = EncodePexText(Records200(), kPassphrase);
    }
    void TearDown() override {
        server_.stop();
        if (thread_.joinable()) thread_.join();
        WindowTest::TearDown();
    }
    void Respond(httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (respond_) {
            respond_(res);
            return;
        }
        res.status = status_;
        if (status_ == 302) res.set_header("Location", "/elsewhere");
        if (stall_) {
            res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                return true;  // never sends anything
            });
            return;
        }
        res.set_content(body_, status_ == 200 ? "application/octet-stream" : "text/html");
    }
    void Serve(int status, std::string body) {
        std::lock_guard<std::mutex> lock(mutex_);
        status_ = status;
        body_ = std::move(body);
    }
    // A new run in the same home folder: a fresh window and unit state.
    void Restart() {
        delete form;
        form = nullptr;
        ui.messages.clear();
        ui.details.clear();
        ui.errors.clear();
        followed_ = false;
        fs::remove_all(DataDir());
    }
    // The window as a person finds it once it is up: its working folder made (on the engine's
    // thread, as the window opens).
    TForm_Base* CreateServed() {
        Create({kPassphrase, "127.0.0.1:" + std::to_string(port_)});
        EXPECT_TRUE(AwaitPrepared());
        return form;
    }
    // The run goes on its own thread: waits until it has moved on to step 3, offers the choice
    // of a local file, or has ended.
    void Settle() {
        ASSERT_TRUE(PumpUntil(
            [this] {
                return ShownPanel() >= 3 || form->AwaitingFirmwareChoice() ||
                       (form->TerminateRequested() && form->RunEnded());
            },
            30000ms));
    }
    void ClickReady() {
        form->Button_ReadyClick(nullptr);
        Settle();
    }
    void Click(QPushButton* button) {
        button->click();
        Settle();
    }

    std::string DataDir() const { return HomePath() + "QuenmarData"; }
    std::string UpDateDir() const { return DataDir() + "/UpDate"; }

    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    int status_ = 200;
    std::string body_;
    bool stall_ = false;
    std::function<void(httplib::Response&)> respond_;  // replaces the answer above when set
    int requests_ = 0;
    std::chrono::steady_clock::time_point requestedAt_;
    std::atomic<bool> followed_{false};
    std::string goodPex_;
};

TEST_F(DownloadTest, GoodFileLeadsToDetectionAndLeavesNothingOnDisk) {
    Serve(200, goodPex_);
    ASSERT_FALSE(fs::exists(DataDir()));
    CreateServed();
    ASSERT_TRUE(fs::is_directory(UpDateDir()));  // made by this run, the data folder too
    std::chrono::steady_clock::time_point captionAt;
    QObject::connect(form->Label_Message1, &TLabel::captionChanged, [&](const QString& c) {
        if (c == "Downloading file...") captionAt = std::chrono::steady_clock::now();
    });

    ClickReady();

    EXPECT_TRUE(ui.messages.isEmpty()) << ui.messages.join("|").toStdString();
    EXPECT_EQ(ShownPanel(), 3);
    EXPECT_TRUE(form->GroupBox_Connexion->isVisible());
    EXPECT_FALSE(form->GroupBox_File->isVisible());
    EXPECT_EQ(form->Label_Message1->Caption(), "Data ready to update");
    EXPECT_EQ(form->Label_Comment2->Caption(), "Download the file");
    EXPECT_EQ(form->Edit_Filename->text().toStdString(), UpDateDir() + "/quenmar.pex");
    EXPECT_LT(captionAt, requestedAt_);  // the status text came before the request
    const auto ready = events.Last<quenmar::update::FirmwareReady>();
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->imageSize, 256);
    const std::vector<std::uint8_t> image = events.Image();
    ASSERT_EQ(image.size(), 256u);
    EXPECT_EQ(image[199], 199);
    EXPECT_EQ(image[200], 0xFF);
    EXPECT_TRUE(form->Memo->toPlainText().contains("> BufferSize :  256"));
    EXPECT_EQ(form->HexView_Bin->Data().size(), 256);
    EXPECT_FALSE(fs::exists(UpDateDir() + "/quenmar.pex"));
    EXPECT_FALSE(fs::exists(UpDateDir()));
    EXPECT_FALSE(fs::exists(DataDir()));
    EXPECT_FALSE(form->TerminateRequested());
    EXPECT_EQ(form->Stage(), quenmar::update::Stage::Search);  // the search runs
}

struct BadAnswer {
    const char* name;
    int status;
    bool emptyBody;
};

TEST_F(DownloadTest, BadAnswersEndTheProgramAfterCleaningUp) {
    // An HTML page served as the file, an empty 200 (no data is no firmware), and a redirection
    // that is not followed. (An error status is a failed download: see below.)
    const BadAnswer cases[] = {{"html 200", 200, false}, {"empty 200", 200, true}, {"302", 302, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        Serve(c.status, c.emptyBody ? "" : "<html><body>Not here</body></html>");
        CreateServed();
        // The box comes first; the file goes once it is dismissed.
        bool fileAtTheBox = false;
        ui.onMessage = [&](const QString&) { fileAtTheBox = fs::exists(UpDateDir() + "/quenmar.pex"); };
        ClickReady();
        ui.onMessage = nullptr;
        EXPECT_EQ(fileAtTheBox, c.status == 200) << "a 302 saves nothing";
        ASSERT_EQ(ui.messages.size(), 1);
        EXPECT_EQ(ui.messages[0], kBadDownload);
        EXPECT_TRUE(form->TerminateRequested());
        EXPECT_EQ(ShownPanel(), 2);
        EXPECT_FALSE(fs::exists(UpDateDir() + "/quenmar.pex"));
        EXPECT_FALSE(fs::exists(UpDateDir()));
        EXPECT_FALSE(fs::exists(DataDir()));  // this run created it
        EXPECT_FALSE(followed_);
    }
}

TEST_F(DownloadTest, ExistingDataFolderStaysAfterSuccessAndAfterABadFile) {
    for (bool good : {true, false}) {
        SCOPED_TRACE(good ? "good" : "bad");
        Restart();
        fs::create_directories(DataDir());
        Serve(200, good ? goodPex_ : "<html/>");
        CreateServed();
        ASSERT_TRUE(fs::is_directory(UpDateDir()));  // in the data folder that was there
        ClickReady();
        EXPECT_FALSE(fs::exists(UpDateDir()));
        EXPECT_TRUE(fs::is_directory(DataDir()));
    }
}

TEST_F(DownloadTest, AUserFileInTheWorkFolderKeepsBothFolders) {
    Serve(200, goodPex_);
    CreateServed();
    std::ofstream(UpDateDir() + "/notes.txt") << "mine";
    ClickReady();
    EXPECT_EQ(ShownPanel(), 3);
    EXPECT_TRUE(ui.messages.isEmpty());
    EXPECT_TRUE(fs::exists(UpDateDir() + "/notes.txt"));
    EXPECT_TRUE(fs::is_directory(DataDir()));
    EXPECT_FALSE(fs::exists(UpDateDir() + "/quenmar.pex"));
}

TEST_F(DownloadTest, UnreachableServerOffersBothButtonsAndARetryWorks) {
    const std::string host = "127.0.0.1:" + std::to_string(ClosedPort());
    Create({kPassphrase, host});
    ClickReady();
    ASSERT_EQ(ui.messages.size(), 1);
    EXPECT_EQ(ui.messages[0], kNetworkFailure);
    // The box says why behind "Show Details...": the client's error and the address asked.
    ASSERT_EQ(ui.details.size(), 1);
    EXPECT_TRUE(ui.details[0].startsWith("Download error: ")) << ui.details[0].toStdString();
    EXPECT_TRUE(ui.details[0].contains(QString::fromStdString("http://" + host + "/")))
        << ui.details[0].toStdString();
    EXPECT_EQ(ShownPanel(), 2);
    EXPECT_TRUE(form->GroupBox_File->isVisible());
    EXPECT_TRUE(form->Button_LoadFile->isVisible());
    EXPECT_TRUE(form->Button_Download->isVisible());
    EXPECT_EQ(form->Label_Comment2->Caption(), "Load or download file");
    EXPECT_EQ(form->Label_Message1->Caption(), "  ");
    EXPECT_FALSE(fs::exists(UpDateDir() + "/quenmar.pex"));
    EXPECT_FALSE(form->TerminateRequested());
}

TEST_F(DownloadTest, StalledServerCountsAsANetworkFailureThenARetrySucceeds) {
    stall_ = true;
    UpdaterConfig config{kPassphrase, "127.0.0.1:" + std::to_string(port_)};
    config.limits.downloadStall = std::chrono::milliseconds(300);
    Create(config);
    ClickReady();
    ASSERT_EQ(ui.messages.size(), 1);
    EXPECT_EQ(ui.messages[0], kNetworkFailure);
    EXPECT_FALSE(fs::exists(UpDateDir() + "/quenmar.pex"));

    {
        std::lock_guard<std::mutex> lock(mutex_);
        stall_ = false;
    }
    Serve(200, goodPex_);
    Click(form->Button_Download);
    EXPECT_EQ(ui.messages.size(), 1);
    EXPECT_EQ(ShownPanel(), 3);
    EXPECT_EQ(form->Label_Message1->Caption(), "Data ready to update");
}

// A file that cannot be saved (a folder in its place) reaches the error box; OK goes on with the
// workflow in step 2 and the panel as it was: nothing ends the program. After a failed download
// the buttons were on offer already, and the next try works once the obstacle is gone.
TEST_F(DownloadTest, FileThatCannotBeSavedReachesTheErrorBoxAndOkKeepsStepTwo) {
    Serve(200, goodPex_);
    CreateServed();
    fs::create_directories(UpDateDir() + "/quenmar.pex");
    ClickReady();
    ASSERT_EQ(ui.errors.size(), 1);
    EXPECT_TRUE(ui.errors[0].contains("quenmar.pex")) << ui.errors[0].toStdString();
    EXPECT_TRUE(ui.messages.isEmpty()) << ui.messages.join("|").toStdString();
    PumpFor(1000ms);
    EXPECT_FALSE(form->TerminateRequested());
    EXPECT_EQ(ShownPanel(), 2);
    EXPECT_TRUE(form->GroupBox_File->isVisible());
    EXPECT_EQ(form->Label_Message1->Caption(), "Downloading file...");
    EXPECT_FALSE(form->Button_Download->isVisible());  // the panel as it was

    // After a failed download the buttons are there: the same error, then a try that works.
    Restart();
    Serve(503, "busy");
    CreateServed();
    ClickReady();
    ASSERT_TRUE(form->Button_Download->isVisible());
    fs::create_directories(UpDateDir() + "/quenmar.pex");
    Serve(200, goodPex_);
    Click(form->Button_Download);
    ASSERT_EQ(ui.errors.size(), 1);
    EXPECT_FALSE(form->TerminateRequested());
    EXPECT_TRUE(form->Button_Download->isVisible());
    EXPECT_TRUE(form->AwaitingFirmwareChoice());
    fs::remove(UpDateDir() + "/quenmar.pex");
    Click(form->Button_Download);
    EXPECT_EQ(ShownPanel(), 3);
    EXPECT_EQ(form->Label_Message1->Caption(), "Data ready to update");
}

// An error status from the server is a download that failed, like an unreachable server: the box
// names the status behind "Show Details...", both buttons are offered and another try works. A
// 200 answer whose file does not load still ends the program (above).
TEST_F(DownloadTest, ErrorStatusIsAFailedDownloadThatOffersBothButtons) {
    for (const auto& [status, words] : {std::pair{404, "HTTP 404 Not Found"},
                                        std::pair{500, "HTTP 500 Internal Server Error"}}) {
        SCOPED_TRACE(status);
        Restart();
        Serve(status, "<html><body>Not here</body></html>");
        CreateServed();
        ClickReady();
        ASSERT_EQ(ui.messages.size(), 1);
        EXPECT_EQ(ui.messages[0], kNetworkFailure);
        ASSERT_EQ(ui.details.size(), 1);
        EXPECT_TRUE(ui.details[0].contains(words)) << ui.details[0].toStdString();
        EXPECT_TRUE(form->Button_LoadFile->isVisible());
        EXPECT_TRUE(form->Button_Download->isVisible());
        EXPECT_FALSE(form->TerminateRequested());
        EXPECT_EQ(ShownPanel(), 2);
        EXPECT_FALSE(fs::exists(UpDateDir() + "/quenmar.pex"));

        Serve(200, goodPex_);
        Click(form->Button_Download);
        EXPECT_EQ(ui.messages.size(), 1);
        EXPECT_EQ(ShownPanel(), 3);
        EXPECT_EQ(form->Label_Message1->Caption(), "Data ready to update");
    }
}

// When the search's first tick comes after a download, timed from the server's answer to the
// search's first tick, in the real window against the device simulator: about 2 s when step 2
// started the download itself (step 3's pause, then step 2's own pause holds the tick that fell
// due at 1.5 s), about 1.5 s after a download started by the Download button (no pause of step 2
// behind it). The bounds are wide; the figures are printed.
TEST_F(DownloadTest, FirstSearchTickAfterADownloadWaitsForStepTwosPauseOnlyWhenStepTwoStartedIt) {
    DeviceSim device({"--no-probe-answer"});
    setenv("QUENMAR_SERIAL_PORTS", device.Path().c_str(), 1);
    std::optional<std::chrono::steady_clock::time_point> tickAt;
    for (const bool byButton : {false, true}) {
        SCOPED_TRACE(byButton ? "Download button" : "step 2");
        Restart();
        tickAt.reset();
        Serve(byButton ? 404 : 200, byButton ? "<html/>" : goodPex_);
        CreateServed();
        form->Events.Subscribe([&](const quenmar::update::Event& event) {
            // The search's first tick (the scans publish index 0).
            const auto* tick = std::get_if<quenmar::update::SearchProgress>(&event);
            if (tick != nullptr && tick->index == 1 && !tickAt)
                tickAt = std::chrono::steady_clock::now();
        });
        ClickReady();
        if (byButton) {
            ASSERT_TRUE(form->AwaitingFirmwareChoice());
            Serve(200, goodPex_);
            form->Button_Download->click();
        }
        ASSERT_TRUE(PumpUntil([&] { return tickAt.has_value(); }, 10000ms));
        std::chrono::steady_clock::time_point answeredAt;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            answeredAt = requestedAt_;
        }
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(*tickAt - answeredAt);
        std::printf("first search tick %lld ms after the GET (%s)\n",
                    static_cast<long long>(gap.count()), byButton ? "Download button" : "step 2");
        if (byButton) {
            EXPECT_GE(gap, 1450ms);
            EXPECT_LT(gap, 1950ms);
        } else {
            EXPECT_GE(gap, 1950ms);
            EXPECT_LT(gap, 2450ms);
        }
        form->close();
        ASSERT_TRUE(PumpUntil([this] { return form->RunEnded(); }, 5000ms));
    }
    unsetenv("QUENMAR_SERIAL_PORTS");
}

// A server that sends its first bytes and then nothing: the window shows the bytes that came
// (the specified texts unchanged), and the failure says there was no data, not that it was slow.
TEST_F(DownloadTest, SilentServerAfterTheFirstBytesShowsWhatCameAndSaysNoData) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        respond_ = [](httplib::Response& res) {
            res.set_content_provider(1000, "application/octet-stream",
                                     [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         if (offset == 0) return sink.write("0123456789", 10);
                                         std::this_thread::sleep_for(std::chrono::milliseconds(2500));
                                         return false;
                                     });
        };
    }
    UpdaterConfig config{kPassphrase, "127.0.0.1:" + std::to_string(port_)};
    config.limits.speedFloor = 1000;
    config.limits.speedFloorPeriod = std::chrono::seconds(1);
    Create(config);
    QStringList received;
    QStringList message1;
    QObject::connect(form->Label_Received, &TLabel::captionChanged,
                     [&](const QString& c) { received << c; });
    QObject::connect(form->Label_Message1, &TLabel::captionChanged,
                     [&](const QString& c) { message1 << c; });
    ClickReady();
    EXPECT_EQ(received, QStringList{"10 bytes of 1000 bytes received"});
    EXPECT_EQ(message1, (QStringList{"Downloading file...", "  "}));
    ASSERT_EQ(ui.messages.size(), 1);
    EXPECT_EQ(ui.messages[0], kNetworkFailure);
    ASSERT_EQ(ui.details.size(), 1);
    EXPECT_TRUE(ui.details[0].startsWith("Download error: No data for 1 s (http://"))
        << ui.details[0].toStdString();
    EXPECT_FALSE(form->Label_Received->isVisible());
    EXPECT_TRUE(form->Button_Download->isVisible());
}

// Answers the first connection with the status line, a header announcing 1000 bytes and ten of
// them, then resets the connection (RST, not FIN).
class ResettingServer {
  public:
    ResettingServer() {
        thread_ = std::thread([this] {
            const int peer = accept(listener_.Fd(), nullptr, nullptr);
            if (peer < 0) return;
            std::string request;
            char buffer[1024];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = recv(peer, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789";
            send(peer, head.data(), head.size(), MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            linger abort{1, 0};
            setsockopt(peer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            close(peer);
        });
    }
    ~ResettingServer() {
        listener_.Shutdown();
        thread_.join();
    }
    int Port() const { return listener_.Port(); }

  private:
    LoopbackListener listener_{1};
    std::thread thread_;
};

struct FailedDownload {
    const char* name;
    const char* message;  // the message box, as specified
    const char* cause;    // the log page names it, with the URL
};

// Every way a download can fail says why on the log page; the message boxes keep their texts.
TEST_F(DownloadTest, EveryFailureNamesItsCause) {
    const std::string good = goodPex_;
    const std::string cutAtLineEnd = good.substr(0, good.rfind("\r\n", good.size() - 3) + 2);
    const std::map<std::string, std::function<void(httplib::Response&)>> answers = {
        {"404",
         [](httplib::Response& res) {
             res.status = 404;
             res.set_content("<html><body>Not here</body></html>", "text/html");
         }},
        {"500",
         [](httplib::Response& res) {
             res.status = 500;
             res.set_content("<html><body>Oops</body></html>", "text/html");
         }},
        {"302",
         [](httplib::Response& res) {
             res.status = 302;
             res.set_header("Location", "/elsewhere");
             res.set_content("<html>moved</html>", "text/html");
         }},
        {"short",
         [](httplib::Response& res) {
             res.set_content_provider(100, "application/octet-stream",
                                      [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                          return offset == 0 && sink.write("0123456789", 10);
                                      });
         }},
        {"drip",
         [](httplib::Response& res) {
             res.set_chunked_content_provider(
                 "application/octet-stream", [](std::size_t offset, httplib::DataSink& sink) {
                     std::this_thread::sleep_for(std::chrono::milliseconds(100));
                     return offset < 600 && sink.write("Q", 1);
                 });
         }},
        {"over_cap",
         [](httplib::Response& res) {
             const std::size_t total = THttpClient::kMaxDocumentSize + 1;
             res.set_content_provider(
                 total, "application/octet-stream",
                 [total](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                     static const std::string block(64 * 1024, 'z');
                     return sink.write(block.data(), std::min(block.size(), total - offset));
                 });
         }},
        {"cut_at_line_end",
         [cutAtLineEnd](httplib::Response& res) {
             res.set_content(cutAtLineEnd, "application/octet-stream");
         }},
    };
    const FailedDownload cases[] = {
        {"404", kNetworkFailure, "> Download error: HTTP 404 Not Found (http://"},
        {"500", kNetworkFailure, "> Download error: HTTP 500 Internal Server Error (http://"},
        {"302", kBadDownload, "> Download error: HTTP 302 Found (http://"},
        {"refused", kNetworkFailure, "Connection refused (http://"},
        {"reset", kNetworkFailure, "Connection reset by peer (http://"},
        {"short", kNetworkFailure, "transfer closed with 90 bytes remaining to read"},
        {"drip", kNetworkFailure,
         "> Download error: Too slow: under 1000 bytes/s for 1 s (http://"},
        {"over_cap", kNetworkFailure,
         "> Download error: The response body exceeds 67108864 bytes (http://"},
        {"cut_at_line_end", kBadDownload, "> No end-of-file record: the file is incomplete"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        std::unique_ptr<ResettingServer> resetting;
        std::string host = "127.0.0.1:" + std::to_string(port_);
        if (std::string(c.name) == "refused") host = "127.0.0.1:" + std::to_string(ClosedPort());
        if (std::string(c.name) == "reset") {
            resetting = std::make_unique<ResettingServer>();
            host = "127.0.0.1:" + std::to_string(resetting->Port());
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto answer = answers.find(c.name);
            respond_ = answer != answers.end() ? answer->second : nullptr;
        }
        UpdaterConfig config{kPassphrase, host};
        config.limits.speedFloor = 1000;
        config.limits.speedFloorPeriod = std::chrono::seconds(1);
        Create(config);
        ClickReady();
        ASSERT_EQ(ui.messages.size(), 1);
        EXPECT_EQ(ui.messages[0], c.message);
        const std::string log = form->Memo->toPlainText().toStdString();
        EXPECT_NE(log.find(c.cause), std::string::npos) << log;
        if (std::string(c.message) == kNetworkFailure || std::string(c.name) == "404") {
            EXPECT_NE(log.find("/uploads/161121/quenmar.pex)"), std::string::npos)
                << "the URL is named\n"
                << log;
        }
        EXPECT_EQ(log.find("Format error"), std::string::npos) << "an answer is no firmware file\n"
                                                               << log;
        EXPECT_EQ(ShownPanel(), 2);
        EXPECT_FALSE(fs::exists(UpDateDir() + "/quenmar.pex"));
        EXPECT_FALSE(fs::exists(UpDateDir() + "/update.lock"));
        EXPECT_FALSE(followed_);
    }
}

class LocalFileTest : public DownloadTest {
protected:
    // The state after a failed download: panel 2 with both buttons.
    void FailDownload(RunLimits limits = {}) {
        UpdaterConfig config{kPassphrase, "127.0.0.1:" + std::to_string(ClosedPort())};
        config.limits = limits;
        Create(config);
        ClickReady();
        ASSERT_TRUE(form->Button_LoadFile->isVisible());
        ui.messages.clear();
        ui.details.clear();
    }
    std::string WriteFile(const std::string& name, const std::string& content) {
        const std::string path = home.File(name);
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
};

TEST_F(LocalFileTest, CancelChangesNothing) {
    FailDownload();
    // A file that cannot be opened keeps its name; a cancel after it empties the name.
    const std::string missing = home.File("missing.pex");
    ui.openFiles.push_back(QString::fromStdString(missing));
    Click(form->Button_LoadFile);
    ASSERT_EQ(ui.errors.size(), 1);
    EXPECT_TRUE(ui.errors[0].contains(QString::fromStdString(missing))) << ui.errors[0].toStdString();
    EXPECT_EQ(form->OpenDialog->FileName.toStdString(), missing);
    form->HexView_Bin->LoadFromFile(QString::fromStdString(WriteFile("x.bin", "abc")));
    ui.openFiles.push_back("");
    Click(form->Button_LoadFile);
    EXPECT_TRUE(form->OpenDialog->FileName.isEmpty());
    EXPECT_TRUE(form->AwaitingFirmwareChoice());  // the engine was handed nothing
    EXPECT_EQ(ui.errors.size(), 1);
    EXPECT_EQ(form->HexView_Bin->Data().size(), 3);  // not cleared
    EXPECT_EQ(ShownPanel(), 2);
    EXPECT_TRUE(form->Button_LoadFile->isVisible());
    EXPECT_TRUE(form->Button_Download->isVisible());
    EXPECT_TRUE(ui.messages.isEmpty());
}

TEST_F(LocalFileTest, ValidFileMovesToDetectionAndStaysOnDisk) {
    FailDownload();
    const std::string path = WriteFile("fw.pex", goodPex_);
    ui.openFiles.push_back(QString::fromStdString(path));
    Click(form->Button_LoadFile);
    EXPECT_TRUE(ui.messages.isEmpty());
    EXPECT_EQ(ShownPanel(), 3);
    EXPECT_TRUE(form->GroupBox_Connexion->isVisible());
    EXPECT_EQ(form->Label_Message1->Caption(), "Data ready to update");
    EXPECT_TRUE(form->Edit_Filename->text().isEmpty());
    EXPECT_TRUE(form->Memo->toPlainText().contains("> Loading file :  " + QString::fromStdString(path)));
    EXPECT_TRUE(form->Memo->toPlainText().contains("> PacketsNumber :  2"));
    EXPECT_TRUE(fs::exists(path));
    EXPECT_TRUE(fs::is_directory(UpDateDir()));  // a local file leaves the folders
    // Closing the window during the search stops the run; the folders still stay, however the
    // stop meets the run.
    ASSERT_TRUE(PumpUntil([this] { return form->Stage() == quenmar::update::Stage::Search; }, 5000ms));
    form->close();
    ASSERT_TRUE(PumpUntil([this] { return form->RunEnded(); }, 5000ms));
    EXPECT_TRUE(fs::is_directory(UpDateDir()));
    EXPECT_TRUE(fs::is_directory(DataDir()));
    EXPECT_TRUE(fs::is_empty(UpDateDir()));
}

TEST_F(LocalFileTest, BadFirstLineOrNoDataEndsTheProgram) {
    const std::vector<std::string> bad = {"QUJD\r\n", EncodePexText({":00000001FF"}, kPassphrase)};
    for (const auto& content : bad) {
        Restart();
        FailDownload();
        ui.openFiles.push_back(QString::fromStdString(WriteFile("bad.pex", content)));
        Click(form->Button_LoadFile);
        ASSERT_EQ(ui.messages.size(), 1);
        EXPECT_EQ(ui.messages[0], kBadLocalFile);
        EXPECT_TRUE(form->TerminateRequested());
        EXPECT_EQ(ShownPanel(), 2);
        EXPECT_FALSE(form->GroupBox_Connexion->isVisible());
    }
}

// What passes every record check but must not be flashed, and a first line that fails: each
// ends the program with the specified message after a log line naming the cause.
TEST_F(LocalFileTest, UnsafeFileEndsTheProgramNamingTheCause) {
    const std::vector<std::string> data = {":0400000001020304F2"};
    const struct {
        const char* name;
        std::string content;
        const char* cause;
    } cases[] = {
        {"no_end_record", EncodePexText(data, kPassphrase),
         "> No end-of-file record: the file is incomplete"},
        {"second_upper_address",
         EncodePexText({data[0], ":020000040001F9", data[0], ":00000001FF"}, kPassphrase),
         "> Data under a second upper address in line 2"},
        {"other_passphrase", EncodePexText({data[0], ":00000001FF"}, "other"),
         "> Line 1 fails its checks: the file is damaged or was made with another passphrase"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        FailDownload();
        ui.openFiles.push_back(QString::fromStdString(WriteFile("bad.pex", c.content)));
        Click(form->Button_LoadFile);
        ASSERT_EQ(ui.messages.size(), 1);
        EXPECT_EQ(ui.messages[0], kBadLocalFile);
        EXPECT_TRUE(form->TerminateRequested());
        EXPECT_TRUE(form->Memo->toPlainText().contains(c.cause))
            << form->Memo->toPlainText().toStdString();
        ASSERT_EQ(ui.details.size(), 1);
        EXPECT_TRUE(ui.details[0].contains(QString(c.cause).mid(2))) << ui.details[0].toStdString();
        EXPECT_FALSE(form->GroupBox_Connexion->isVisible());
    }
}

// With the maker's public key set, a local file is used only when FILE.minisig verifies: a
// signed file goes on with its trusted comment in the log; an unsigned file, one changed after
// signing and one signed by another key get the bad-file box with the cause in its details.
TEST_F(LocalFileTest, PublicKeyAdmitsOnlyAFileWhoseSignatureVerifies) {
    const testsupport::MinisignKey maker(home, "maker");
    const testsupport::MinisignKey other(home, "other");
    const struct {
        const char* name;
        std::function<void(const std::string& pex)> sign;
        const char* cause;  // nullptr: accepted
    } cases[] = {
        {"signed", [&](const std::string& pex) { maker.Sign(pex, "version 2.4.1"); }, nullptr},
        {"unsigned", [](const std::string&) {}, "the firmware file is not signed"},
        {"changed_after_signing",
         [&](const std::string& pex) {
             maker.Sign(pex);
             std::ofstream(pex, std::ios::binary | std::ios::app) << "QUJD\r\n";
         },
         "the signature does not match the file"},
        {"other_key", [&](const std::string& pex) { other.Sign(pex); }, "signed by another key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        fs::remove(home.File("fw.pex.minisig"));
        const std::string pex = WriteFile("fw.pex", goodPex_);
        c.sign(pex);
        Create({kPassphrase, "127.0.0.1:" + std::to_string(ClosedPort()), {}, maker.publicKey});
        ClickReady();
        ASSERT_TRUE(form->Button_LoadFile->isVisible());
        ui.messages.clear();
        ui.details.clear();
        ui.openFiles.push_back(QString::fromStdString(pex));
        Click(form->Button_LoadFile);
        const QString log = form->Memo->toPlainText();
        if (c.cause == nullptr) {
            EXPECT_TRUE(ui.messages.isEmpty());
            EXPECT_EQ(ShownPanel(), 3);
            EXPECT_TRUE(log.contains("> Signature verified (key id " +
                                     QString::fromStdString(maker.keyId) +
                                     "), trusted comment: version 2.4.1"))
                << log.toStdString();
        } else {
            ASSERT_EQ(ui.messages.size(), 1);
            EXPECT_EQ(ui.messages[0], kBadLocalFile);
            ASSERT_EQ(ui.details.size(), 1);
            EXPECT_TRUE(ui.details[0].contains(c.cause)) << ui.details[0].toStdString();
            EXPECT_TRUE(log.contains(c.cause)) << log.toStdString();
            EXPECT_TRUE(form->TerminateRequested());
            EXPECT_FALSE(form->GroupBox_Connexion->isVisible());
        }
    }
}

// Another run holds the working folder: this one waits, then stops without touching anything.
TEST_F(LocalFileTest, BusyWorkingFolderStopsTheLoadAndTouchesNothing) {
    RunLimits limits;
    limits.lockWait = std::chrono::milliseconds(300);
    FailDownload(limits);
    WorkFolder other{UpDateDir() + "/", false};
    std::optional<WorkFolderLock> held(std::in_place, other);
    const std::string path = WriteFile("fw.pex", goodPex_);
    ui.openFiles.push_back(QString::fromStdString(path));
    Click(form->Button_LoadFile);
    ASSERT_EQ(ui.errors.size(), 1);
    EXPECT_TRUE(
        ui.errors[0].startsWith("another update is using " + QString::fromStdString(UpDateDir())))
        << ui.errors[0].toStdString();
    EXPECT_EQ(ShownPanel(), 2);
    EXPECT_FALSE(form->Memo->toPlainText().contains("> Loading file"));
    EXPECT_EQ(events.Count<quenmar::update::FirmwareReady>(), 0);  // no image
    EXPECT_TRUE(form->HexView_Bin->Data().isEmpty());
    held.reset();  // the other run ends: its lock file goes with it
    EXPECT_EQ(fs::directory_iterator(UpDateDir()), fs::directory_iterator());

    ui.openFiles.push_back(QString::fromStdString(path));
    Click(form->Button_LoadFile);
    EXPECT_EQ(ShownPanel(), 3);
    EXPECT_EQ(fs::directory_iterator(UpDateDir()), fs::directory_iterator())
        << "the lock file is gone";
}

TEST_F(LocalFileTest, MissingFileReachesTheErrorBoxAndASecondTryWorks) {
    FailDownload();
    const std::string missing = home.File("nothing.pex");
    ui.openFiles.push_back(QString::fromStdString(missing));
    Click(form->Button_LoadFile);
    ASSERT_EQ(ui.errors.size(), 1);
    EXPECT_TRUE(ui.errors[0].contains("nothing.pex"));
    EXPECT_EQ(ShownPanel(), 2);
    EXPECT_EQ(form->OpenDialog->FileName.toStdString(), missing);
    EXPECT_TRUE(form->Memo->toPlainText().contains(QString::fromStdString("Local file chosen: " + missing)));
    EXPECT_TRUE(form->Button_LoadFile->isVisible());

    ui.openFiles.push_back(QString::fromStdString(WriteFile("fw.pex", goodPex_)));
    Click(form->Button_LoadFile);
    EXPECT_EQ(ShownPanel(), 3);
    EXPECT_EQ(form->Label_Message1->Caption(), "Data ready to update");
}

}  // namespace
