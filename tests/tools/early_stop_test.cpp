// quenmar-flash stopped or refused before any device is touched, in each of its modes (one
// device, several devices, --watch): a signal while the firmware's download stalls ends it at
// once with its stop line, one last JSON line and no temporary folder left; a firmware that is
// missing or refused ends every mode with one last JSON line too. The built program against a
// loopback server that answers its request and then sends nothing more.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "flash_run.h"
#include "support/json_lines.h"
#include "support/loopback_port.h"
#include "support/minisign_tool.h"

namespace {

using flashrun::kPassphrase;
using flashrun::RunResult;
using nlohmann::json;
using namespace std::chrono_literals;

// Answers each request with the start of a large body, then holds the connection silent.
class StallingServer {
  public:
    StallingServer() : thread_([this] { Serve(); }) {}
    ~StallingServer() {
        listener_.Shutdown();
        thread_.join();
        for (int c : clients_) ::close(c);
    }
    std::string Host() const { return listener_.Host(); }
    int Requests() const { return requests_.load(); }

  private:
    void Serve() {
        for (;;) {
            const int c = ::accept4(listener_.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            char request[4096];
            (void)!::recv(c, request, sizeof request, 0);
            const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n:1000";
            (void)!::send(c, answer, sizeof answer - 1, MSG_NOSIGNAL);
            clients_.push_back(c);  // this thread's alone until it has been joined
            requests_.fetch_add(1);
        }
    }

    LoopbackListener listener_{8};
    std::vector<int> clients_;
    std::atomic<int> requests_{0};
    std::thread thread_;  // last: it starts once everything it uses is there
};

using testsupport::JsonLines;

struct Mode {
    const char* name;
    std::vector<std::string> args;  // beyond the firmware's source and --json
    const char* lastEvent;          // the one line that ends the run
};

// The last line's outcome, in each mode's own field.
std::string OutcomeOf(const json& last) {
    if (last.contains("status")) return last["status"];
    return last.value("outcome", std::string());
}

class EarlyEnd : public flashrun::FlashRun {
  protected:
    void SetUp() override {
        FlashRun::SetUp();
        tmp_ = dir_.File("tmp");
        std::filesystem::create_directories(tmp_);
    }

    // TMPDIR for the tool: its private firmware folders go there and must be gone after.
    std::map<std::string, std::string> PrivateTemp() const { return {{"TMPDIR", tmp_}}; }
    bool TempIsEmpty() const { return std::filesystem::is_empty(tmp_); }

    std::vector<Mode> Modes() const {
        return {{"one device", {"--port", dir_.File("a")}, "outcome"},
                {"several devices", {"--port", dir_.File("a"), "--port", dir_.File("b")},
                 "fleet_outcome"},
                {"watch", {"--watch", "--port", dir_.File("a")}, "summary"}};
    }

    // Checks that standard output is JSON lines alone, ending with exactly one `lastEvent` line
    // whose outcome is `outcome`; returns that line.
    static json LastLine(const RunResult& r, const Mode& mode, const std::string& outcome) {
        const std::vector<json> lines = JsonLines(r.out);
        int endings = 0;
        for (const json& line : lines) {
            EXPECT_FALSE(line.is_discarded()) << mode.name << r;
            if (line.is_object() && line.value("event", "") == mode.lastEvent) ++endings;
        }
        EXPECT_EQ(endings, 1) << mode.name << r;
        if (lines.empty()) return {};
        const json& last = lines.back();
        EXPECT_EQ(last.value("event", ""), mode.lastEvent) << mode.name << r;
        EXPECT_EQ(OutcomeOf(last), outcome) << mode.name << r;
        return last;
    }

    std::string tmp_;
};

// Every mode, every stop signal, while the download stalls: out within moments with its stop
// said, its one last JSON line, 128 + the signal, and no temporary folder.
TEST_F(EarlyEnd, EverySignalStopsEveryModeDuringTheDownload) {
    StallingServer server;
    for (const Mode& mode : Modes()) {
        for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
            std::vector<std::string> args{"--json", "--server", server.Host(), "--passphrase",
                                          kPassphrase};
            args.insert(args.end(), mode.args.begin(), mode.args.end());
            const int before = server.Requests();
            Started s = Start(args, "", PrivateTemp());
            for (int i = 0; i < 500 && server.Requests() == before; ++i)
                std::this_thread::sleep_for(10ms);
            ASSERT_GT(server.Requests(), before) << mode.name << " never asked for the firmware";
            std::this_thread::sleep_for(200ms);  // well into the stalled body
            const auto sent = std::chrono::steady_clock::now();
            ASSERT_TRUE(s.tool->Signal(signal));
            const RunResult r = Finish(s, 20s);
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
            std::printf("[ measured ] %s, %s: out %.3f s after the signal\n", mode.name,
                        strsignal(signal), seconds);
            // Measured, not a timing test: the bound only catches a run that did not stop.
            EXPECT_LT(seconds, 5.0) << mode.name << " " << signal << r;
            EXPECT_TRUE(r.Exited(128 + signal)) << mode.name << " " << signal << r;
            const json last = LastLine(r, mode, "stopped");
            EXPECT_EQ(last.value("exit", -1), 128 + signal) << mode.name << r;
            EXPECT_TRUE(r.ErrHas("stopped by ") || r.OutHas("stopped by ")) << mode.name << r;
            EXPECT_TRUE(TempIsEmpty()) << mode.name << " left a temporary folder";
        }
    }
}

// A station started in the background by a script inherits SIGINT ignored, so that a Ctrl-C at
// the terminal ends the script and not it: it keeps that, and SIGTERM still stops it.
TEST_F(EarlyEnd, AStationStartedWithSigintIgnoredKeepsItAndStopsOnSigterm) {
    StallingServer server;
    std::vector<std::string> args{"-c", "trap '' INT; exec \"$0\" \"$@\"",
                                  std::string(QUENMAR_BIN_DIR) + "/quenmar-flash",
                                  "--watch", "--json", "--port", dir_.File("a"), "--server",
                                  server.Host(), "--passphrase", kPassphrase};
    Started s = StartProgram("/bin/sh", args, PrivateTemp());
    for (int i = 0; i < 500 && server.Requests() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(server.Requests(), 1);
    ASSERT_TRUE(s.tool->Signal(SIGINT));
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(s.Out().empty()) << "SIGINT was ignored when it started: " << s.Out();
    ASSERT_TRUE(s.tool->Signal(SIGTERM));
    const RunResult r = Finish(s, 20s);
    EXPECT_TRUE(r.Exited(128 + SIGTERM)) << r;
    LastLine(r, Modes()[2], "stopped");
    EXPECT_TRUE(TempIsEmpty());
}

// A firmware that is missing or fails its signature check: every mode ends with its one last
// JSON line saying so, and nothing is left behind.
TEST_F(EarlyEnd, FirmwareMissingOrRefusedEndsEveryModeWithOneJsonLine) {
    const testsupport::MinisignKey maker(dir_, "maker");
    const std::string unsigned_ = WritePex("unsigned.pex", flashrun::SampleRecords());
    const struct {
        const char* name;
        std::vector<std::string> args;
    } firmwares[] = {
        {"missing", {"--file", dir_.File("missing.pex")}},
        {"not signed", {"--file", unsigned_, "--public-key", maker.publicKey}},
    };
    for (const auto& firmware : firmwares) {
        for (const Mode& mode : Modes()) {
            std::vector<std::string> args{"--json", "--passphrase", kPassphrase};
            args.insert(args.end(), firmware.args.begin(), firmware.args.end());
            args.insert(args.end(), mode.args.begin(), mode.args.end());
            Started s = Start(args, "", PrivateTemp());
            const RunResult r = Finish(s, 30s);
            EXPECT_TRUE(r.Exited(1)) << firmware.name << ", " << mode.name << r;
            const json last = LastLine(r, mode, "failed");
            EXPECT_FALSE(last.value("reason", "").empty()) << firmware.name << r;
            EXPECT_TRUE(TempIsEmpty()) << firmware.name << ", " << mode.name;
        }
    }
}

}  // namespace
