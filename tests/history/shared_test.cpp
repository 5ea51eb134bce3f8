// The shared history on a real PostgreSQL server that the test starts in a private folder and
// stops and starts again: each entry arrives once, whatever was sent twice or waited.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "history/history.h"
#include "postgres_server.h"
#include "support/temp_dir.h"

namespace h = quenmar::history;

namespace {

h::Entry MakeEntry(const std::string& serial, int tryNumber) {
    h::Entry e;
    e.id = h::NewEntryId();
    e.start = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
    e.end = e.start + std::chrono::milliseconds(1500);
    e.host = h::HostName();
    e.user = h::UserName();
    e.program = "quenmar-flash";
    e.version = "1.0";
    e.port = "/dev/ttyUSB1";
    e.usbId = "0403:6001";
    e.usbSerial = serial;
    e.firmwareOrigin = "fw.pex";
    e.firmwareSize = 1234;
    e.firmwareSha256 = std::string(64, 'e');
    e.outcome = tryNumber == 1 ? "failed" : "completed";
    e.stage = "transfer";
    e.cause = tryNumber == 1 ? "device_gone" : "";
    e.blocksSent = 10;
    e.blocksTotal = 10;
    e.tryNumber = tryNumber;
    return e;
}

}  // namespace

TEST(SharedHistoryUrl, PasswordsAreRefusedAndNeverShown) {
    struct Case {
        const char* url;
        bool refused;
    };
    const Case cases[] = {
        {"postgresql://line:s3cret@db.example/history", true},
        {"postgresql://db.example/history?password=s3cret&sslmode=require", true},
        {"host=db.example dbname=history password=s3cret", true},
        {"host=db.example dbname=history password='s3cret x'", true},
        {"postgresql://line@db.example/history?passfile=/etc/quenmar/pgpass", false},
        {"postgresql:///history?host=/run/postgresql", false},
        {"host=db.example dbname=history user=line", false},
    };
    for (const Case& t : cases) {
        const std::string problem = h::SharedUrlProblem(t.url);
        EXPECT_EQ(!problem.empty(), t.refused) << t.url << ": " << problem;
        EXPECT_EQ(problem.find("s3cret"), std::string::npos) << problem;
        EXPECT_EQ(h::RedactUrl(t.url).find("s3cret"), std::string::npos) << h::RedactUrl(t.url);
        if (t.refused) {
            EXPECT_NE(problem.find("passfile="), std::string::npos) << problem;
        }
    }
    EXPECT_EQ(h::RedactUrl("postgresql://line:s3cret@db.example:5432/history"),
              "postgresql://line:***@db.example:5432/history");
    EXPECT_FALSE(h::SharedUrlProblem("postgresql://[bad").empty());
    // Refused before any connection: the entry stays local, the notice says why.
    TempDir dir;
    const h::RecordResult r = h::Record(MakeEntry("S", 1), {true, dir.File("h.sqlite3"),
                                                            "postgresql://u:s3cret@localhost/x", true});
    EXPECT_TRUE(r.stored);
    ASSERT_EQ(r.notices.size(), 1u);
    EXPECT_EQ(r.notices[0].find("s3cret"), std::string::npos);
}

class SharedHistory : public ::testing::Test {
  protected:
    void SetUp() override {
        if (PostgresServer::BinDir().empty())
            GTEST_SKIP() << "the PostgreSQL server programs (Debian package postgresql) are not "
                            "installed: the shared history is not tested";
        server_ = std::make_unique<PostgresServer>();
        ASSERT_TRUE(server_->Usable()) << server_->Error();
    }
    std::unique_ptr<PostgresServer> server_;
};

TEST_F(SharedHistory, SendsOnceAndReadsBack) {
    h::SharedStore shared(server_->Url());
    const h::Entry a = MakeEntry("S1", 1), b = MakeEntry("S1", 2), c = MakeEntry("S2", 1);
    EXPECT_EQ(shared.Send({a, b}), 2);
    EXPECT_EQ(shared.Send({b, c, a}), 1);  // sent again: kept once
    const auto all = shared.Query({});
    ASSERT_EQ(all.size(), 3u);
    const auto s1 = shared.Query({std::nullopt, "S1", "", "", 0});
    ASSERT_EQ(s1.size(), 2u);
    const auto completed = shared.Query({std::nullopt, "", "completed", "EEE", 0});
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_EQ(completed[0].id, b.id);
    EXPECT_EQ(completed[0].start, b.start);
    EXPECT_EQ(completed[0].user, h::UserName());
    // A second connection finds the tables made and their version recorded.
    h::SharedStore again(server_->Url());
    EXPECT_EQ(again.Query({}).size(), 3u);
}

TEST_F(SharedHistory, ManyPcsSetUpAtOnce) {
    std::vector<std::thread> pcs;
    std::atomic<int> failures{0};
    for (int i = 0; i < 8; ++i)
        pcs.emplace_back([this, &failures, i] {
            try {
                h::SharedStore(server_->Url()).Send({MakeEntry("P" + std::to_string(i), 1)});
            } catch (const std::exception& e) {
                ++failures;
                ADD_FAILURE() << e.what();
            }
        });
    for (auto& t : pcs) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(h::SharedStore(server_->Url()).Query({}).size(), 8u);
}

// The server goes away between runs and comes back: the entries wait in the local database
// (each run says so), then all go at the next run's end, each once.
TEST_F(SharedHistory, ServerAwayEntriesWaitThenArriveOnce) {
    TempDir dir;
    const h::RecordOptions options{true, dir.File("history.sqlite3"), server_->Url(), true};
    std::set<std::string> ids;
    auto record = [&](const h::Entry& e) {
        ids.insert(e.id);
        return h::Record(e, options);
    };
    h::RecordResult r = record(MakeEntry("A", 1));
    EXPECT_EQ(r.sent, 1);
    EXPECT_TRUE(r.notices.empty()) << r.notices[0];

    ASSERT_TRUE(server_->Stop());
    for (int i = 0; i < 3; ++i) {
        r = record(MakeEntry("B", i + 1));
        EXPECT_TRUE(r.stored);
        EXPECT_EQ(r.sent, 0);
        EXPECT_EQ(r.waiting, i + 1);
        ASSERT_EQ(r.notices.size(), 1u);
        EXPECT_NE(r.notices[0].find("in the local history until it can be reached"), std::string::npos) << r.notices[0];
        EXPECT_EQ(r.notices[0].find(PostgresServer::kPassword), std::string::npos);
    }
    ASSERT_TRUE(server_->Start());
    r = record(MakeEntry("C", 1));
    EXPECT_EQ(r.sent, 4);
    EXPECT_EQ(r.waiting, 0);
    EXPECT_TRUE(r.notices.empty());
    // Nothing more to send, nothing sent twice.
    EXPECT_EQ(h::SendWaiting(options).sent, 0);
    std::set<std::string> arrived;
    const auto all = h::SharedStore(server_->Url()).Query({});
    for (const h::Entry& e : all) arrived.insert(e.id);
    EXPECT_EQ(all.size(), ids.size());
    EXPECT_EQ(arrived, ids);
}

// The mark "sent" lost (a crash between the server's commit and the local mark): the entry goes
// again and the server keeps it once.
TEST_F(SharedHistory, ResentEntriesAreKeptOnce) {
    TempDir dir;
    const std::string path = dir.File("history.sqlite3");
    const h::Entry e = MakeEntry("R", 1);
    h::Store(path).Add(e);
    EXPECT_EQ(h::SharedStore(server_->Url()).Send({e}), 1);
    const h::RecordResult r = h::SendWaiting({true, path, server_->Url(), true});
    EXPECT_EQ(r.sent, 1);  // sent as far as the local database knew
    EXPECT_EQ(h::SharedStore(server_->Url()).Query({}).size(), 1u);
    EXPECT_TRUE(h::Store(path).Unsent(10).empty());
}

// A station's sender: tries never wait for the server; while it is away the entries wait and the
// sender says so once, then sends them by itself when it is back, each once.
TEST_F(SharedHistory, SenderRetriesUntilTheServerIsBack) {
    TempDir dir;
    h::RecordOptions local{true, dir.File("history.sqlite3"), server_->Url(), false};
    std::mutex mutex;
    std::vector<std::string> notices;
    h::Sender sender(local, [&](const std::string& n) {
        std::lock_guard<std::mutex> hold(mutex);
        notices.push_back(n);
    }, std::chrono::milliseconds(200));
    auto waitFor = [](const std::function<bool()>& done) {
        for (int i = 0; i < 300 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return done();
    };
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(h::Record(MakeEntry("S", i + 1), local).stored);
    sender.Kick();
    ASSERT_TRUE(waitFor([&] { return sender.Sent() == 3; }));

    ASSERT_TRUE(server_->Stop());
    for (int i = 0; i < 3; ++i) {
        const h::RecordResult r = h::Record(MakeEntry("T", i + 1), local);
        ASSERT_TRUE(r.stored);
        EXPECT_TRUE(r.notices.empty());  // the try itself never meets the server
        sender.Kick();
    }
    ASSERT_TRUE(waitFor([&] { return sender.Waiting() == 3; }));
    ASSERT_TRUE(server_->Start());
    ASSERT_TRUE(waitFor([&] { return sender.Sent() == 6 && sender.Waiting() == 0; }));
    {
        std::lock_guard<std::mutex> hold(mutex);
        ASSERT_EQ(notices.size(), 2u);
        EXPECT_NE(notices[0].find("cannot reach the shared history"), std::string::npos) << notices[0];
        EXPECT_NE(notices[1].find("can be reached again"), std::string::npos) << notices[1];
    }
    EXPECT_EQ(h::SharedStore(server_->Url()).Query({}).size(), 6u);
}
