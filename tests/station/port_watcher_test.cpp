// The port watcher on real pseudo-terminals behind symlinks (names given by hand, and names of
// QUENMAR_SERIAL_PORTS), which no hot-plug notice covers: they appear and go as their links come
// and go, also when one is re-plugged between two looks; a stop acts at once; the pattern matcher.
#include "station/port_watcher.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/pty.h"
#include "support/temp_dir.h"

namespace quenmar::station {
namespace {

using namespace std::chrono_literals;

// What the handlers saw, as "+name" and "-name", for a test thread to wait on.
class Recorder {
  public:
    WatchHandlers Handlers() {
        return {[this](const PortInfo& p) { Add("+" + p.name); },
                [this](const std::string& p) { Add("-" + p); }};
    }
    // Waits until `count` changes have been seen (at most `limit`); all seen so far.
    std::vector<std::string> WaitFor(std::size_t count, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> hold(mutex_);
        changed_.wait_for(hold, limit, [&] { return seen_.size() >= count; });
        return seen_;
    }

  private:
    void Add(const std::string& change) {
        std::lock_guard<std::mutex> hold(mutex_);
        seen_.push_back(change);
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> seen_;
};

TEST(PortWatcher, NamedPortsComeAndGoWithTheirLinks) {
    TempDir dir;
    Pty first;
    Pty second;
    const std::string a = dir.File("fixture-a");
    const std::string b = dir.File("fixture-b");
    const std::string plainFile = dir.Write("not-a-port", "x");
    std::filesystem::create_symlink(first.Path(), a);

    Recorder seen;
    PortWatcher watcher({{a, b, plainFile}, {}}, seen.Handlers());
    EXPECT_NE(watcher.Mechanism().find("500 ms"), std::string::npos) << watcher.Mechanism();
    EXPECT_EQ(seen.WaitFor(1, 5s), std::vector<std::string>{"+" + a}) << "present at the start";

    std::filesystem::create_symlink(second.Path(), b);
    EXPECT_EQ(seen.WaitFor(2, 5s), (std::vector<std::string>{"+" + a, "+" + b}));
    std::filesystem::remove(a);
    EXPECT_EQ(seen.WaitFor(3, 5s), (std::vector<std::string>{"+" + a, "+" + b, "-" + a}));
    std::filesystem::create_symlink(first.Path(), a);
    EXPECT_EQ(seen.WaitFor(4, 5s), (std::vector<std::string>{"+" + a, "+" + b, "-" + a, "+" + a}));
    // A link whose target is gone (the device's pty closed) counts as gone.
    std::filesystem::remove(b);
    std::filesystem::create_symlink(dir.File("nowhere"), b);
    EXPECT_EQ(seen.WaitFor(5, 5s).back(), "-" + b);
    watcher.Stop();
}

// A device unplugged and another plugged in under the same name between two looks: the new pty
// takes the freed index (the same /dev/pts/N, the same device number and node) and, on ext4, a
// link made again takes the freed inode number. The watcher must still see one go and one come,
// else the new device is never updated. Both by a link (a fixture) and by the pty's own name.
TEST(PortWatcher, ARePlugWithinOneLookUnderTheSameNameIsSeenAsGoneAndBack) {
    for (const bool byLink : {true, false}) {
        SCOPED_TRACE(byLink ? "a link to the pty" : "the pty's own name");
        TempDir dir;
        auto device = std::make_unique<Pty>();
        const std::string pts = device->Path();
        const std::string name = byLink ? dir.File("fixture") : pts;
        if (byLink) std::filesystem::create_symlink(pts, name);
        Recorder seen;
        PortWatcher watcher({{name}, {}}, seen.Handlers());
        ASSERT_EQ(seen.WaitFor(1, 5s), std::vector<std::string>{"+" + name});
        // Just after a look, so that the re-plug falls between two.
        std::this_thread::sleep_for(PortWatcher::kRelistInterval + 20ms);

        if (byLink) std::filesystem::remove(name);
        device.reset();
        device = std::make_unique<Pty>();
        if (device->Path() != pts) GTEST_SKIP() << "another program took " << pts;
        if (byLink) std::filesystem::create_symlink(pts, name);

        EXPECT_EQ(seen.WaitFor(3, 5s),
                  (std::vector<std::string>{"+" + name, "-" + name, "+" + name}));
        // And the device left in place is not seen coming again.
        std::this_thread::sleep_for(2 * PortWatcher::kRelistInterval);
        EXPECT_EQ(seen.WaitFor(4, 0ms).size(), 3u);
        watcher.Stop();
    }
}

TEST(PortWatcher, ExtraNamesOfTheSearchAreWatchedAndFilteredByThePattern) {
    TempDir dir;
    Pty pty;
    const std::string usb = dir.File("ttyUSB-sim");
    const std::string other = dir.File("other-sim");
    ::setenv("QUENMAR_SERIAL_PORTS", (usb + "," + other).c_str(), 1);
    Recorder seen;
    PortWatcher watcher({{}, dir.File("ttyUSB*")}, seen.Handlers());
    std::filesystem::create_symlink(pty.Path(), other);
    std::filesystem::create_symlink(pty.Path(), usb);
    const std::vector<std::string> changes = seen.WaitFor(1, 5s);
    watcher.Stop();
    ::unsetenv("QUENMAR_SERIAL_PORTS");
    EXPECT_EQ(changes, std::vector<std::string>{"+" + usb}) << "the pattern leaves out other-sim";
}

TEST(PortWatcher, StopActsAtOnceAndNothingIsReportedAfterIt) {
    TempDir dir;
    Pty pty;
    const std::string link = dir.File("late");
    Recorder seen;
    PortWatcher watcher({{link}, {}}, seen.Handlers());
    std::this_thread::sleep_for(50ms);  // the watcher is in its wait now
    const auto before = std::chrono::steady_clock::now();
    watcher.Stop();
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_LT(took, 2s);  // catches a stop that waits for the next look or hangs
    std::filesystem::create_symlink(pty.Path(), link);
    EXPECT_TRUE(seen.WaitFor(1, 700ms).empty());
    watcher.Stop();  // a second stop does nothing
}

TEST(PortPattern, Matches) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    };
    const Case cases[] = {
        {"", "", true},
        {"", "COM1", false},
        {"*", "", true},
        {"*", "/dev/ttyUSB0", true},
        {"COM*", "COM12", true},
        {"COM*", "com12", false},
        {"COM?", "COM12", false},
        {"COM??", "COM12", true},
        {"/dev/ttyUSB*", "/dev/ttyACM0", false},
        {"/dev/tty*0", "/dev/ttyUSB10", true},
        {"/dev/tty*0", "/dev/ttyUSB01", false},
        {"*USB*", "/dev/ttyUSB3", true},
        {"a*b*c", "aXbYbZc", true},
        {"a*b*c", "aXcYb", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MatchesPattern(c.pattern, c.name), c.match) << c.pattern << " / " << c.name;
    }
}

}  // namespace
}  // namespace quenmar::station
