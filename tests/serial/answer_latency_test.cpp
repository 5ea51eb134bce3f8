// When the user is told that the adapter's latency timer slows the transfer.
#include "serial/answer_latency.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// Each row gives a name, the line time handed to the meter (an empty {} is zero), the answer times
// fed in order, and the expected hint flag and mean delay.
struct TLatencyCase {
    const char* name;
    microseconds lineTime;
    std::vector<microseconds> samples;
    bool hintDue;
    microseconds mean;
};

// Returns count copies of the same answer time.
std::vector<microseconds> Repeat(int count, microseconds each) {
    return std::vector<microseconds>(static_cast<std::size_t>(count), each);
}

// Puts the fast answers first and the slow ones after. For example, Mixed(19, 1 ms, 1, 100 ms) has
// a mean of (19000 + 100000) / 20 = 5950 µs.
std::vector<microseconds> Mixed(int fast, microseconds fastTime, int slow, microseconds slowTime) {
    std::vector<microseconds> samples = Repeat(fast, fastTime);
    samples.insert(samples.end(), static_cast<std::size_t>(slow), slowTime);
    return samples;
}

// The rows show the hint needs at least 20 answers and a mean strictly above 8 ms: 19 answers at
// 16 ms give no hint, and 8000 µs gives none where 8001 µs does. The line time is taken off each
// answer, and the result never goes below zero. For example, 27 ms - 11 ms = 16 ms gives a hint,
// while 5 ms - 11 ms counts as 0.
TEST(SerialAnswerLatency, HintOnlyAfterEnoughSlowAnswers) {
    const TLatencyCase cases[] = {
        {"no answers", {}, {}, false, microseconds{0}},
        {"adapter timer 16 ms, 20 blocks", {}, Repeat(20, milliseconds(16)), true, milliseconds(16)},
        {"adapter timer 16 ms, only 19 blocks", {}, Repeat(19, milliseconds(16)), false,
         milliseconds(16)},
        {"exactly at the threshold", {}, Repeat(20, milliseconds(8)), false, milliseconds(8)},
        {"just above the threshold", {}, Repeat(20, microseconds(8001)), true, microseconds(8001)},
        {"low-latency adapter", {}, Repeat(100, milliseconds(1)), false, milliseconds(1)},
        {"one late answer among fast ones", {}, Mixed(19, milliseconds(1), 1, milliseconds(100)),
         false, microseconds(5950)},
        {"mostly late", {}, Mixed(5, milliseconds(1), 15, milliseconds(16)), true,
         microseconds(12250)},
        // Measured from the write's end, the block's own line time is no delay.
        {"line time taken off", milliseconds(11), Repeat(20, milliseconds(17)), false,
         milliseconds(6)},
        {"line time taken off, still late", milliseconds(11), Repeat(20, milliseconds(27)), true,
         milliseconds(16)},
        {"answers faster than the line time count 0", milliseconds(11),
         Repeat(20, milliseconds(5)), false, microseconds(0)},
        {"negative times count 0", {}, Repeat(20, microseconds(-5000)), false, microseconds(0)},
    };
    // Each row gets a new meter, so no samples or hint state carry over from one row to the next.
    for (const TLatencyCase& c : cases) {
        SCOPED_TRACE(c.name);
        TAnswerLatencyMeter meter(c.lineTime);
        for (microseconds sample : c.samples) meter.AddSample(sample);
        EXPECT_EQ(meter.Samples(), static_cast<int>(c.samples.size()));
        EXPECT_EQ(meter.MeanDelay(), c.mean);
        EXPECT_EQ(meter.HintDue(), c.hintDue);
        // TakeHint reports the due hint once and then false, while HintDue keeps its value, so
        // taking the hint does not clear the condition.
        EXPECT_EQ(meter.TakeHint(), c.hintDue);
        EXPECT_FALSE(meter.TakeHint()) << "the hint is given once";
        EXPECT_EQ(meter.HintDue(), c.hintDue);
    }
}

// Thirty fast answers first keep the mean low, so the hint only turns due after many 20 ms
// answers. It must then be taken exactly once, even though it stays due for every later sample.
TEST(SerialAnswerLatency, HintComesWhenTheAnswersTurnSlow) {
    TAnswerLatencyMeter meter;
    for (int i = 0; i < 30; ++i) meter.AddSample(milliseconds(2));
    EXPECT_FALSE(meter.TakeHint());
    int taken = 0;
    for (int i = 0; i < 100; ++i) {
        meter.AddSample(milliseconds(20));
        taken += meter.TakeHint() ? 1 : 0;
    }
    EXPECT_EQ(taken, 1);
}

TEST(SerialAnswerLatency, LineTimeOfABlock) {
    // With 8N1 each byte costs 10 bits, so 133 bytes are 1330 bits. At 115200 baud that is 11545.1
    // µs, cut to 11545.
    EXPECT_EQ(LineTime(133, 115200), microseconds(11545));  // one XMODEM-CRC frame, 8N1
    // 10 / 115200 s is 86.8 µs, and the expected 86 shows the value is truncated, not rounded.
    EXPECT_EQ(LineTime(1, 115200), microseconds(86));
    EXPECT_EQ(LineTime(0, 115200), microseconds(0));
    // A baud rate of zero yields zero instead of a division.
    EXPECT_EQ(LineTime(10, 0), microseconds(0));
}

TEST(SerialAnswerLatency, HintNamesThePortTheFigureAndTheTimer) {
    const std::string hint = LatencyHint("/dev/ttyUSB1", microseconds(15800));
    EXPECT_NE(hint.find("/dev/ttyUSB1"), std::string::npos) << hint;
    // 15800 µs must appear as "15.8 ms".
    EXPECT_NE(hint.find("15.8 ms"), std::string::npos) << hint;
    EXPECT_NE(hint.find("latency timer"), std::string::npos) << hint;
#ifdef _WIN32
    // Windows keeps the timer in the port's driver settings.
    EXPECT_NE(hint.find("Device Manager > Ports (COM & LPT)"), std::string::npos) << hint;
#else
    // The sysfs file is named after the port's own ttyUSB1.
    EXPECT_NE(hint.find("echo 1 > /sys/bus/usb-serial/devices/ttyUSB1/latency_timer"),
              std::string::npos)
        << hint;
    // A port with no adapter behind it is not given some other adapter's file: the hint says
    // how to find the adapter instead.
    const std::string pts = LatencyHint("/dev/pts/4", microseconds(16000));
    // A pseudo-terminal has no usb-serial adapter, so the hint must not name some default adapter.
    EXPECT_EQ(pts.find("ttyUSB0"), std::string::npos) << pts;
    EXPECT_NE(pts.find("readlink -f /dev/pts/4"), std::string::npos) << pts;
    EXPECT_NE(pts.find("latency_timer under /sys/bus/usb-serial/devices/"), std::string::npos) << pts;
#endif
}

#if defined(__linux__)
// The adapter is the device a by-id link ends at, as sysfs lists it.
TEST(SerialAnswerLatency, AdapterFileFollowsTheLinkToTheAdapter) {
    // Builds a small dev and sys tree in a temporary folder; the sys part is passed to
    // AdapterLatencyFile as its root.
    TempDir dir;
    const auto root = dir.Path();
    std::filesystem::create_directories(root / "dev/serial/by-id");
    std::filesystem::create_directories(root / "sys/bus/usb-serial/devices/ttyUSB3");
    std::ofstream(root / "sys/bus/usb-serial/devices/ttyUSB3/latency_timer") << "16\n";
    std::ofstream(root / "dev/ttyUSB3").put('\0');
    std::ofstream(root / "dev/ttyACM0").put('\0');
    // The relative target resolves from dev/serial/by-id to dev/ttyUSB3 in the same tree.
    std::filesystem::create_symlink("../../ttyUSB3", root / "dev/serial/by-id/usb-FTDI_adapter-if00-port0");
    const std::string sys = (root / "sys").string();
    const std::string usb3 = (root / "sys/bus/usb-serial/devices/ttyUSB3/latency_timer").string();
    struct Case {
        std::string port, file;
    } const cases[] = {
        {(root / "dev/serial/by-id/usb-FTDI_adapter-if00-port0").string(), usb3},
        {(root / "dev/ttyUSB3").string(), usb3},
        // A ttyUSB name without its sysfs entry still names its own adapter.
        {"/dev/ttyUSB7", "/sys/bus/usb-serial/devices/ttyUSB7/latency_timer"},
        // No usb-serial adapter (a CDC ACM port, a pseudo-terminal, a broken link): none.
        {(root / "dev/ttyACM0").string(), ""},
        {"/dev/pts/3", ""},
        {(root / "dev/serial/by-id/gone").string(), ""},
    };
    // For /dev/ttyUSB7, whose sysfs entry is absent, the expected path is built from the name
    // under /sys itself, not under the given root.
    for (const Case& c : cases) EXPECT_EQ(AdapterLatencyFile(c.port, sys), c.file) << c.port;
}
#endif

}  // namespace
