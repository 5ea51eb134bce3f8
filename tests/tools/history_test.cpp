// The update history through the shipped quenmar-flash: --history reads what runs recorded (a
// table, JSON lines, CSV, with filters), and every kind of run records its entry.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "flash_run.h"
#include "history/history.h"

using namespace flashrun;
namespace h = quenmar::history;

namespace {

class FlashHistory : public FlashRun {
  protected:
    std::string DatabasePath() const { return home_ + "/.local/share/Quenmar/history.sqlite3"; }

    h::Entry Sample(const std::string& serial, const char* start, const std::string& outcome) {
        h::Entry e;
        e.id = h::NewEntryId();
        e.start = *h::ParseUtcText(start);
        e.end = e.start + std::chrono::seconds(30);
        e.host = "bench-1";
        e.user = "line";
        e.program = "quenmar-flash";
        e.version = "1.0";
        e.port = "/dev/ttyUSB0";
        e.usbId = "0403:6001";
        e.usbSerial = serial;
        e.firmwareOrigin = "fw, \"beta\".pex";  // a comma and quotes for the CSV
        e.firmwareSize = 6016;
        e.firmwareSha256 = (outcome == "completed" ? "aa" : "bb") + std::string(62, '0');
        e.outcome = outcome;
        e.stage = outcome == "completed" ? "transfer" : "bootloader";
        e.cause = outcome == "completed" ? "" : "no_request";
        e.causeDetail = outcome == "completed" ? "" : "20 polls unanswered";
        e.blocksTotal = 47;
        e.blocksSent = outcome == "completed" ? 47 : 0;
        return e;
    }

    std::vector<nlohmann::json> JsonLines(const std::string& text) {
        std::vector<nlohmann::json> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
        return lines;
    }
};

}  // namespace

TEST_F(FlashHistory, ReadsTheHistoryWithFilters) {
    // No database yet: an empty table, and none is made by reading.
    RunResult r = Run({"--history"}, "");
    EXPECT_TRUE(r.Exited(0)) << r;
    EXPECT_TRUE(r.OutHas("START (UTC)")) << r;
    EXPECT_FALSE(std::filesystem::exists(DatabasePath()));

    const h::Entry a = Sample("SER-A", "2026-05-01T08:00:00.000Z", "completed");
    const h::Entry b = Sample("SER-B", "2026-05-02T09:30:00.000Z", "failed");
    const h::Entry c = Sample("SER-A", "2026-05-03T10:00:00.000Z", "failed");
    {
        h::Store store(DatabasePath());
        for (const h::Entry* e : {&a, &b, &c}) store.Add(*e);
    }
    r = Run({"--history"}, "");
    ASSERT_TRUE(r.Exited(0)) << r;
    const std::size_t first = r.out.find("2026-05-03T10:00:00"), last = r.out.find("2026-05-01T08:00:00");
    EXPECT_TRUE(first != std::string::npos && last != std::string::npos && first < last) << r;
    EXPECT_TRUE(r.OutHas("no_request: 20 polls unanswered")) << r;

    const struct {
        std::vector<std::string> filters;
        std::vector<std::string> ids;
    } cases[] = {
        {{}, {c.id, b.id, a.id}},
        {{"--since", "2026-05-02"}, {c.id, b.id}},
        {{"--serial", "SER-A"}, {c.id, a.id}},
        {{"--outcome", "failed", "--since=2026-05-02T12:00"}, {c.id}},
        {{"--firmware", "AA"}, {a.id}},
    };
    for (const auto& t : cases) {
        std::vector<std::string> args = {"--history", "--json"};
        args.insert(args.end(), t.filters.begin(), t.filters.end());
        r = Run(args, "");
        ASSERT_TRUE(r.Exited(0)) << r;
        std::vector<std::string> ids;
        for (const auto& line : JsonLines(r.out)) ids.push_back(line.at("id"));
        EXPECT_EQ(ids, t.ids) << r;
    }
    r = Run({"--history", "--json", "--serial", "SER-B"}, "");
    const auto lines = JsonLines(r.out);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].at("start"), "2026-05-02T09:30:00.000Z");
    EXPECT_EQ(lines[0].at("cause_detail"), "20 polls unanswered");
    EXPECT_EQ(lines[0].at("block_count"), 47);

    r = Run({"--history", "--csv", "--serial", "SER-B"}, "");
    ASSERT_TRUE(r.Exited(0)) << r;
    EXPECT_EQ(r.out.rfind("id,start,end,host,user,", 0), 0u) << r;
    EXPECT_TRUE(r.OutHas(",\"fw, \"\"beta\"\".pex\",6016,")) << r;

    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"--history", "--since", "last week"},
          {"--history", "--outcome", "ok"},
          {"--history", "--firmware", "xyz"}}) {
        r = Run(bad, "");
        EXPECT_TRUE(r.Exited(2)) << r;
        EXPECT_TRUE(r.ErrHas("try --help")) << r;
    }
}
