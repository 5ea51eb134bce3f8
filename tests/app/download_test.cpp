// Step 2 through the real window: the download from a loopback HTTP server and the local file.
#include <httplib.h>

#include <QComboBox>
#include <QFile>
#include <QGroupBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "net/http_client.h"
#include "crypto/rc4_cipher.h"
#include "firmware/pex_writer.h"
#include "support/hex_records.h"
#include "support/loopback_port.h"
#include "window_fixture.h"

namespace fs = std::filesystem;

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
        THttpClient::SetStallLimit(std::chrono::seconds(90));
        WindowTest::TearDown();
    }
    void Respond(httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mutex_);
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
        toolkit::ResetTermination();
        ui.messages.clear();
        ui.errors.clear();
        followed_ = false;
        fs::remove_all(DataDir());
    }
    TForm_Base* CreateServed() { return Create({kPassphrase, "127.0.0.1:" + std::to_string(port_)}); }

    std::string DataDir() const { return HomePath() + "QuenmarData"; }
    std::string UpDateDir() const { return DataDir() + "/UpDate"; }

    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    int status_ = 200;
    std::string body_;
    bool stall_ = false;
    int requests_ = 0;
    std::chrono::steady_clock::time_point requestedAt_;
    std::atomic<bool> followed_{false};
    std::string goodPex_;
};

TEST_F(DownloadTest, GoodFileLeadsToDetectionAndLeavesNothingOnDisk) {
    Serve(200, goodPex_);
    CreateServed();
    ASSERT_EQ(form->Run.WorkDir, UpDateDir() + "/");
    ASSERT_TRUE(form->Run.DataDirCreated);
    std::chrono::steady_clock::time_point captionAt;
    QObject::connect(form->Label_Message1, &TLabel::captionChanged, [&](const QString& c) {
        if (c == "Downloading file...") captionAt = std::chrono::steady_clock::now();
    });

    form->Button_ReadyClick(nullptr);

    EXPECT_TRUE(ui.messages.isEmpty()) << ui.messages.join("|").toStdString();
    EXPECT_EQ(form->Run.Step, 3);
    EXPECT_TRUE(form->GroupBox_Connexion->isVisible());
    EXPECT_FALSE(form->GroupBox_File->isVisible());
    EXPECT_EQ(form->Label_Message1->Caption(), "Data ready to update");
    EXPECT_EQ(form->Label_Comment2->Caption(), "Download the file");
    EXPECT_EQ(form->Edit_Filename->text().toStdString(), UpDateDir() + "/quenmar.pex");
    EXPECT_LT(captionAt, requestedAt_);  // the status text came before the request
    EXPECT_EQ(form->Run.ImageSize, 256);
    EXPECT_EQ(form->Run.Image[199], 199);
    EXPECT_EQ(form->Run.Image[200], 0xFF);
    EXPECT_TRUE(form->Memo->toPlainText().contains("> BufferSize :  256"));
    EXPECT_EQ(form->HexView_Bin->Data().size(), 256);
    EXPECT_FALSE(fs::exists(UpDateDir() + "/quenmar.pex"));
    EXPECT_FALSE(fs::exists(UpDateDir()));
    EXPECT_FALSE(fs::exists(DataDir()));
    EXPECT_FALSE(toolkit::TerminateRequested());
    EXPECT_TRUE(form->Timer_Connexion->Enabled());  // the search runs
    EXPECT_FALSE(form->Cipher->Keyed());             // wiped after the load
}

struct BadAnswer {
    const char* name;
    int status;
    bool emptyBody;
};

TEST_F(DownloadTest, BadAnswersEndTheProgramAfterCleaningUp) {
    // A 404 page, an empty 200 (no data is no firmware), and a redirection that is not followed.
    const BadAnswer cases[] = {{"404 page", 404, false}, {"empty 200", 200, true}, {"302", 302, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        Serve(c.status, c.emptyBody ? "" : "<html><body>Not here</body></html>");
        CreateServed();
        form->Button_ReadyClick(nullptr);
        ASSERT_EQ(ui.messages.size(), 1);
        EXPECT_EQ(ui.messages[0], kBadDownload);
        EXPECT_TRUE(toolkit::TerminateRequested());
        EXPECT_EQ(form->Run.Step, 2);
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
        Serve(good ? 200 : 404, good ? goodPex_ : "<html/>");
        CreateServed();
        ASSERT_FALSE(form->Run.DataDirCreated);
        form->Button_ReadyClick(nullptr);
        EXPECT_FALSE(fs::exists(UpDateDir()));
        EXPECT_TRUE(fs::is_directory(DataDir()));
    }
}

TEST_F(DownloadTest, AUserFileInTheWorkFolderKeepsBothFolders) {
    Serve(200, goodPex_);
    CreateServed();
    std::ofstream(UpDateDir() + "/notes.txt") << "mine";
    form->Button_ReadyClick(nullptr);
    EXPECT_EQ(form->Run.Step, 3);
    EXPECT_TRUE(ui.messages.isEmpty());
    EXPECT_TRUE(fs::exists(UpDateDir() + "/notes.txt"));
    EXPECT_TRUE(fs::is_directory(DataDir()));
    EXPECT_FALSE(fs::exists(UpDateDir() + "/quenmar.pex"));
}

TEST_F(DownloadTest, UnreachableServerOffersBothButtonsAndARetryWorks) {
    Create({kPassphrase, "127.0.0.1:" + std::to_string(ClosedPort())});
    form->Button_ReadyClick(nullptr);
    ASSERT_EQ(ui.messages.size(), 1);
    EXPECT_EQ(ui.messages[0], kNetworkFailure);
    EXPECT_EQ(form->Run.Step, 2);
    EXPECT_TRUE(form->GroupBox_File->isVisible());
    EXPECT_TRUE(form->Button_LoadFile->isVisible());
    EXPECT_TRUE(form->Button_Download->isVisible());
    EXPECT_EQ(form->Label_Comment2->Caption(), "Load or download file");
    EXPECT_EQ(form->Label_Message1->Caption(), "  ");
    EXPECT_FALSE(fs::exists(UpDateDir() + "/quenmar.pex"));
    EXPECT_FALSE(toolkit::TerminateRequested());
}

TEST_F(DownloadTest, StalledServerCountsAsANetworkFailureThenARetrySucceeds) {
    THttpClient::SetStallLimit(std::chrono::milliseconds(300));
    stall_ = true;
    CreateServed();
    form->Button_ReadyClick(nullptr);
    ASSERT_EQ(ui.messages.size(), 1);
    EXPECT_EQ(ui.messages[0], kNetworkFailure);
    EXPECT_FALSE(fs::exists(UpDateDir() + "/quenmar.pex"));

    {
        std::lock_guard<std::mutex> lock(mutex_);
        stall_ = false;
    }
    Serve(200, goodPex_);
    form->Button_Download->click();
    EXPECT_EQ(ui.messages.size(), 1);
    EXPECT_EQ(form->Run.Step, 3);
    EXPECT_EQ(form->Label_Message1->Caption(), "Data ready to update");
}

class LocalFileTest : public DownloadTest {
protected:
    // The state after a failed download: panel 2 with both buttons.
    void FailDownload() {
        Create({kPassphrase, "127.0.0.1:" + std::to_string(ClosedPort())});
        form->Button_ReadyClick(nullptr);
        ASSERT_TRUE(form->Button_LoadFile->isVisible());
        ui.messages.clear();
    }
    std::string WriteFile(const std::string& name, const std::string& content) {
        const std::string path = home.File(name);
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
};

TEST_F(LocalFileTest, CancelChangesNothing) {
    FailDownload();
    form->HexView_Bin->LoadFromFile(QString::fromStdString(WriteFile("x.bin", "abc")));
    ui.openFiles.push_back("");
    form->Button_LoadFile->click();
    EXPECT_TRUE(form->Run.FirmwareFileName.empty());
    EXPECT_EQ(form->HexView_Bin->Data().size(), 3);  // not cleared
    EXPECT_EQ(form->Run.Step, 2);
    EXPECT_TRUE(form->Button_LoadFile->isVisible());
    EXPECT_TRUE(form->Button_Download->isVisible());
    EXPECT_TRUE(ui.messages.isEmpty());
}

TEST_F(LocalFileTest, ValidFileMovesToDetectionAndStaysOnDisk) {
    FailDownload();
    const std::string path = WriteFile("fw.pex", goodPex_);
    ui.openFiles.push_back(QString::fromStdString(path));
    form->Button_LoadFile->click();
    EXPECT_TRUE(ui.messages.isEmpty());
    EXPECT_EQ(form->Run.Step, 3);
    EXPECT_TRUE(form->GroupBox_Connexion->isVisible());
    EXPECT_EQ(form->Label_Message1->Caption(), "Data ready to update");
    EXPECT_TRUE(form->Edit_Filename->text().isEmpty());
    EXPECT_TRUE(form->Memo->toPlainText().contains("> Loading file :  " + QString::fromStdString(path)));
    EXPECT_TRUE(form->Memo->toPlainText().contains("> PacketsNumber :  2"));
    EXPECT_TRUE(fs::exists(path));
    EXPECT_TRUE(fs::is_directory(UpDateDir()));  // a local file leaves the folders
}

TEST_F(LocalFileTest, BadFirstLineOrNoDataEndsTheProgram) {
    const std::vector<std::string> bad = {"QUJD\r\n", EncodePexText({":00000001FF"}, kPassphrase)};
    for (const auto& content : bad) {
        Restart();
        FailDownload();
        ui.openFiles.push_back(QString::fromStdString(WriteFile("bad.pex", content)));
        form->Button_LoadFile->click();
        ASSERT_EQ(ui.messages.size(), 1);
        EXPECT_EQ(ui.messages[0], kBadLocalFile);
        EXPECT_TRUE(toolkit::TerminateRequested());
        EXPECT_EQ(form->Run.Step, 2);
        EXPECT_FALSE(form->GroupBox_Connexion->isVisible());
    }
}

TEST_F(LocalFileTest, MissingFileReachesTheErrorBoxAndASecondTryWorks) {
    FailDownload();
    const std::string missing = home.File("nothing.pex");
    ui.openFiles.push_back(QString::fromStdString(missing));
    form->Button_LoadFile->click();
    ASSERT_EQ(ui.errors.size(), 1);
    EXPECT_TRUE(ui.errors[0].contains("nothing.pex"));
    EXPECT_EQ(form->Run.Step, 2);
    EXPECT_EQ(form->Run.FirmwareFileName, missing);
    EXPECT_TRUE(form->Button_LoadFile->isVisible());

    ui.openFiles.push_back(QString::fromStdString(WriteFile("fw.pex", goodPex_)));
    form->Button_LoadFile->click();
    EXPECT_EQ(form->Run.Step, 3);
    EXPECT_EQ(form->Label_Message1->Caption(), "Data ready to update");
}

}  // namespace
