// The command-line conventions of the tools, the port list and why a named port did not open:
// the built programs run as child processes, against real pseudo-terminals, files and folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/hex_records.h"
#include "support/pty.h"
#include "firmware/pex_writer.h"
#include "support/temp_dir.h"
#include "version/version.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildExit;
using testsupport::ChildProcess;

constexpr char kPassphrase[] = "Mq4!quokka-Veil";
const std::string kBinDir = QUENMAR_BIN_DIR;

struct RunResult {
    ChildExit exit;
    std::string out;
    std::string err;
    bool Exited(int code) const { return exit.exited && exit.exitCode == code; }
};

std::ostream& operator<<(std::ostream& os, const RunResult& r) {
    return os << "\n--- exit " << (r.exit.timedOut ? "TIMED OUT " : "") << r.exit.exitCode
              << "\n--- stdout\n" << r.out << "--- stderr\n" << r.err << "---";
}

// Holds a port the way every serial line of the updater does, as another updater would.
class PortHolder {
  public:
    explicit PortHolder(const std::string& path)
        : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {
        if (fd_ < 0 || flock(fd_, LOCK_EX | LOCK_NB) != 0) ADD_FAILURE() << "cannot hold " << path;
    }
    ~PortHolder() { ::close(fd_); }
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;

  private:
    int fd_;
};

std::vector<std::string> SampleRecords() {
    return testsupport::ReadHexRecords(TestDataFile("sample-firmware.hex"));
}

class ToolCli : public testing::Test {
  protected:
    void SetUp() override {
        // Open to the unprivileged user too, who runs some of the cases.
        ::chmod(dir_.Path().c_str(), 0755);
        home_ = dir_.File("home");
        std::filesystem::create_directories(home_ + "/.config");
        // The unprivileged user's own home: the working folder the others leave is root's.
        nobodyHome_ = dir_.File("home-nobody");
        std::filesystem::create_directories(nobodyHome_);
        ::chmod(nobodyHome_.c_str(), 0777);
        runtime_ = dir_.File("runtime");
        std::filesystem::create_directories(runtime_);
        ::chmod(runtime_.c_str(), 0700);
    }

    // Runs a built program with a private home; asNobody drops to the user nobody first.
    RunResult Run(const std::string& program, const std::vector<std::string>& args,
                  std::map<std::string, std::string> env = {}, bool asNobody = false) {
        const std::string& home = asNobody ? nobodyHome_ : home_;
        env.emplace("HOME", home);
        env.emplace("XDG_CONFIG_HOME", home + "/.config");
        env.emplace("XDG_RUNTIME_DIR", runtime_);
        env.emplace("QT_QPA_PLATFORM", "offscreen");
        env.emplace("QUENMAR_SERIAL_PORTS", "");
        if (std::getenv("LSAN_OPTIONS") == nullptr) {
            env["LSAN_OPTIONS"] =
                "suppressions=" + std::string(QUENMAR_TEST_DATA_DIR) + "/../lsan.supp";
        }
        std::string path = kBinDir + "/" + program;
        std::vector<std::string> argv = args;
        if (asNobody) {
            argv.insert(argv.begin(), {"--reuid=nobody", "--regid=nogroup", "--clear-groups", path});
            path = "/usr/bin/setpriv";
        }
        const std::string stem = dir_.File("run-" + std::to_string(++runs_));
        RunResult r;
        {
            ChildProcess child(path, argv,
                               testsupport::EnvironmentWith(env, {"DISPLAY", "WAYLAND_DISPLAY"}),
                               stem + ".out", stem + ".err");
            r.exit = child.Wait(45s);
        }
        r.out = ReadWholeFile(stem + ".out");
        r.err = ReadWholeFile(stem + ".err");
        EXPECT_FALSE(r.exit.timedOut) << r;
        EXPECT_EQ(r.out.find(kPassphrase), std::string::npos) << r;
        EXPECT_EQ(r.err.find(kPassphrase), std::string::npos) << r;
        return r;
    }

    std::string WritePex() {
        const std::string pex = dir_.Write("sample.pex", EncodePexText(SampleRecords(), kPassphrase));
        ::chmod(pex.c_str(), 0644);
        return pex;
    }

    TempDir dir_;
    std::string home_;
    std::string nobodyHome_;
    std::string runtime_;
    int runs_ = 0;
};

TEST_F(ToolCli, HelpAndVersionOnStandardOutput) {
    const std::string version = quenmar::kVersion;
    ASSERT_FALSE(version.empty());
    struct {
        const char* program;
        std::vector<std::string> args;
        std::string outStart;
    } const cases[] = {
        {"device-sim", {"--help"}, "usage: device-sim [options]\n"},
        {"device-sim", {"-h"}, "usage: device-sim [options]\n"},
        {"device-sim", {"--version"}, "device-sim " + version + "\n"},
        {"pextool", {"--help"}, "Usage:\n"},
        {"pextool", {"-h"}, "Usage:\n"},
        {"pextool", {"--version"}, "pextool " + version + "\n"},
        {"quenmar-flash", {"--version"}, "quenmar-flash " + version + "\n"},
        {"quenmar-flash", {"-h"}, "usage: quenmar-flash [options]\n"},
        {"quenmar-updater", {"--help"}, "usage: quenmar-updater [options]\n"},
        {"quenmar-updater", {"-h"}, "usage: quenmar-updater [options]\n"},
        {"quenmar-updater", {"--version"}, "quenmar-updater " + version + "\n"},
        {"window-shot", {"--help"}, "usage: window-shot STATE OUT.png\n"},
        {"window-shot", {"-h"}, "usage: window-shot STATE OUT.png\n"},
        {"window-shot", {"--version"}, "window-shot " + version + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.args[0]);
        // A platform that does not exist: a program that opened a window would fail.
        const RunResult r = Run(c.program, c.args, {{"QT_QPA_PLATFORM", "quenmar-no-such-platform"}});
        EXPECT_TRUE(r.Exited(0)) << r;
        EXPECT_EQ(r.out.rfind(c.outStart, 0), 0u) << r;
        EXPECT_EQ(r.err, "") << r;
        if (c.args[0] == "--version") {
            EXPECT_EQ(r.out, c.outStart) << "one line";
        }
    }
}

TEST_F(ToolCli, UsageErrorIsOneLinePointingToHelp) {
    struct {
        const char* program;
        std::vector<std::string> args;
        int exitCode;
        std::string err;
    } const cases[] = {
        // device-sim keeps 1 for usage errors: its 2 already means "cancelled by the device".
        {"device-sim", {"--bogus"}, 1, "device-sim: unknown option --bogus; try --help\n"},
        {"device-sim", {"stray"}, 1, "device-sim: unexpected argument stray; try --help\n"},
        {"device-sim",
         {"--ack-delay"},
         1,
         "device-sim: option --ack-delay needs a value; try --help\n"},
        {"device-sim",
         {"--answer-latency", "soon"},
         1,
         "device-sim: option --answer-latency needs a whole number from 0 to 1000000; try "
         "--help\n"},
        {"pextool", {"--bogus"}, 2, "pextool: unknown command '--bogus'; try --help\n"},
        {"pextool",
         {"decode", "--verbose", "a.pex"},
         2,
         "pextool: unknown option '--verbose' for decode; try --help\n"},
        {"quenmar-flash", {"--bogus"}, 2, "quenmar-flash: unknown option --bogus; try --help\n"},
        {"quenmar-flash", {"-p"}, 2, "quenmar-flash: option -p needs a value; try --help\n"},
        {"quenmar-updater",
         {"--bogus"},
         2,
         "quenmar-updater: unknown option --bogus; try --help\n"},
        {"quenmar-updater",
         {"stray"},
         2,
         "quenmar-updater: unexpected argument stray; try --help\n"},
        {"quenmar-updater", {"-V"}, 2, "quenmar-updater: unknown option -V; try --help\n"},
        {"quenmar-updater",
         {"-platform"},
         2,
         "quenmar-updater: option -platform needs a value; try --help\n"},
        {"quenmar-updater",
         {"-style", "fusion", "stray"},
         2,
         "quenmar-updater: unexpected argument stray; try --help\n"},
        {"window-shot", {}, 2, "window-shot: expected STATE and OUT.png; try --help\n"},
        {"window-shot",
         {"finished", "out.png"},
         2,
         "window-shot: unknown state finished (start or download-failed); try --help\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + (c.args.empty() ? "" : c.args[0]));
        // No display and a platform that does not exist: a usage error is found before the
        // toolkit would need one.
        const RunResult r =
            Run(c.program, c.args, {{"QT_QPA_PLATFORM", "quenmar-no-such-platform"}});
        EXPECT_TRUE(r.Exited(c.exitCode)) << r;
        EXPECT_EQ(r.err, c.err) << r;
        EXPECT_EQ(r.out, "") << r;
    }
}

TEST_F(ToolCli, ListPortsNamesEveryPortTheSearchTries) {
    Pty free;
    free.ReleaseSlave();  // the tool alone holds the line
    Pty other;
    other.ReleaseSlave();  // the tool alone holds the line
    Pty held;
    held.ReleaseSlave();  // the tool alone holds the line
    PortHolder holder(held.Path());
    const std::string spaced = dir_.File("my port");  // a name with a space, given without quotes
    std::filesystem::create_symlink(other.Path(), spaced);
    const RunResult r =
        Run("quenmar-flash", {"--list-ports"},
            {{"QUENMAR_SERIAL_PORTS", free.Path() + "," + spaced + "," + held.Path()}});
    EXPECT_TRUE(r.Exited(0)) << r;
    EXPECT_EQ(r.err, "") << r;
    const std::string lines = "\n" + r.out;
    EXPECT_NE(lines.find("\n" + free.Path() + "\n"), std::string::npos) << r;
    EXPECT_NE(lines.find("\n" + spaced + "\n"), std::string::npos) << r;
    EXPECT_NE(lines.find("\n" + held.Path() + ": busy (held by another program)\n"),
              std::string::npos)
        << r;
    EXPECT_LT(lines.find("\n" + free.Path()), lines.find("\n" + spaced)) << "in search order" << r;
}

TEST_F(ToolCli, ListPortsAsJsonGivesOneObjectAPort) {
    Pty free;
    free.ReleaseSlave();
    Pty held;
    held.ReleaseSlave();
    PortHolder holder(held.Path());
    const RunResult r = Run("quenmar-flash", {"--list-ports", "--json"},
                            {{"QUENMAR_SERIAL_PORTS", free.Path() + "," + held.Path()}});
    EXPECT_TRUE(r.Exited(0)) << r;
    EXPECT_EQ(r.err, "") << r;
    // Every line is one object; the machine's own ports may come too.
    std::istringstream in(r.out);
    int ours = 0;
    for (std::string line; std::getline(in, line);) {
        EXPECT_TRUE(line.front() == '{' && line.back() == '}') << line;
        if (line.find(free.Path() + "\"") != std::string::npos) {
            ++ours;
            EXPECT_EQ(line,
                      "{\"access\":\"ok\",\"event\":\"port_info\",\"port\":\"" + free.Path() + "\"}");
        } else if (line.find(held.Path() + "\"") != std::string::npos) {
            ++ours;
            EXPECT_EQ(line,
                      "{\"access\":\"busy\",\"error\":\"busy (held by another program)\","
                      "\"event\":\"port_info\",\"port\":\"" +
                          held.Path() + "\"}");
        }
    }
    EXPECT_EQ(ours, 2) << r;
}

// A settings file that cannot be used is no reason to stop, but standard error says why and
// that the defaults are used; a folder in its place must not hang or pass in silence.
TEST_F(ToolCli, UnusableSettingsFileIsSaidOnStandardError) {
    const std::string ini = home_ + "/.config/Quenmar/updater.ini";
    std::filesystem::create_directories(ini);
    const RunResult r = Run("quenmar-flash", {"--port", dir_.File("no-such-port"), "--file",
                                              WritePex(), "--passphrase", kPassphrase});
    EXPECT_TRUE(r.Exited(1)) << r;
    EXPECT_NE(r.err.find("quenmar-flash: warning: Settings file not used (Cannot open file \"" +
                         ini + "\": a folder, not a file); the defaults are used\n"),
              std::string::npos)
        << r;
    std::filesystem::remove(ini);
}

// A public_key setting that holds no key (a path to the key file, say) stops every program
// before anything runs; the firmware file named does not exist, so nothing was read.
TEST_F(ToolCli, PublicKeySettingThatIsNoKeyIsRefusedBeforeAnythingRuns) {
    const std::string ini = home_ + "/.config/Quenmar/updater.ini";
    std::filesystem::create_directories(home_ + "/.config/Quenmar");
    std::ofstream(ini) << "[firmware]\npublic_key=/home/maker/quenmar.pub\n";
    const std::string why =
        "the public_key setting: the public key is not a minisign public key (bad Base64)";
    const std::string missing = dir_.File("missing.pex");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--file", missing, "--passphrase", kPassphrase},
          std::vector<std::string>{"--watch", "--file", missing, "--passphrase", kPassphrase}}) {
        const RunResult r = Run("quenmar-flash", args);
        EXPECT_TRUE(r.Exited(1)) << r;
        EXPECT_EQ(r.err, "quenmar-flash: " + why + "\n") << r;
    }
    const RunResult verify = Run("pextool", {"verify", "--passphrase", kPassphrase, missing});
    EXPECT_TRUE(verify.Exited(2)) << verify;
    EXPECT_EQ(verify.err, "pextool: " + why + "\n") << verify;
    std::filesystem::remove(ini);
}

TEST_F(ToolCli, NamedPortThatDoesNotOpenSaysWhy) {
    Pty closed;
    closed.ReleaseSlave();  // the tool alone holds the line
    ASSERT_EQ(::chown(closed.Path().c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(closed.Path().c_str(), 0600), 0);
    Pty held;
    held.ReleaseSlave();  // the tool alone holds the line
    PortHolder holder(held.Path());
    dir_.Write("firmware.txt", "not a port");
    std::filesystem::create_directory(dir_.File("folder"));
    const std::string pex = WritePex();
    struct {
        const char* name;
        std::string port;
        bool asNobody;
        std::string cause;
    } const cases[] = {
        {"missing path", dir_.File("no-such-port"), false,
         "not found (no such port; is the adapter plugged in?)"},
        {"root-only port, unprivileged user", closed.Path(), true,
         "permission denied (add your user to the group that owns the port, e.g. dialout, then "
         "log in again)"},
        {"port held by another program", held.Path(), false, "busy (held by another program)"},
        {"/dev/null", "/dev/null", false, "not a serial device"},
        {"regular file", dir_.File("firmware.txt"), false, "not a serial device"},
        {"directory", dir_.File("folder"), false, "not a serial device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = Run("quenmar-flash",
                                {"--port", c.port, "--file", pex, "--passphrase", kPassphrase}, {},
                                c.asNobody);
        EXPECT_TRUE(r.Exited(1)) << r;
        EXPECT_NE(r.err.find("quenmar-flash: could not open the serial port \"" + c.port + "\"\n"),
                  std::string::npos)
            << r;
        EXPECT_NE(r.err.find("quenmar-flash: " + c.port + ": " + c.cause + "\n"), std::string::npos)
            << r;
        EXPECT_EQ(r.out.find("Update completed !"), std::string::npos) << r;
    }
}

// The search over ports none of which leads to the device: standard error says, port by port,
// what became of each (the unprivileged user meets every kind of refusal at once).
TEST_F(ToolCli, SearchWithoutDeviceNamesEveryPortTriedAndWhy) {
    Pty silent;  // opens, takes the probe, never answers
    silent.ReleaseSlave();
    ASSERT_EQ(::chmod(silent.Path().c_str(), 0666), 0);
    Pty closed;
    closed.ReleaseSlave();
    ASSERT_EQ(::chown(closed.Path().c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(closed.Path().c_str(), 0600), 0);
    Pty held;
    held.ReleaseSlave();
    ASSERT_EQ(::chmod(held.Path().c_str(), 0666), 0);
    PortHolder holder(held.Path());
    std::filesystem::create_directory(dir_.File("folder"));
    const std::string missing = dir_.File("no-such-port");
    const std::string pex = WritePex();
    const std::string ports = silent.Path() + "," + closed.Path() + "," + held.Path() + "," +
                              missing + ",/dev/null," + dir_.File("folder");

    const RunResult r = Run("quenmar-flash", {"-f", pex, "--passphrase", kPassphrase},
                            {{"QUENMAR_SERIAL_PORTS", ports}}, true);
    EXPECT_TRUE(r.Exited(1)) << r;
    EXPECT_NE(r.err.find("quenmar-flash: no device answered on the serial ports ("),
              std::string::npos)
        << r;
    const struct {
        std::string port;
        std::string outcome;
    } lines[] = {
        {silent.Path(), "no answer"},
        {closed.Path(),
         "permission denied (add your user to the group that owns the port, e.g. dialout, then "
         "log in again)"},
        {held.Path(), "busy (held by another program)"},
        {missing, "not found (no such port; is the adapter plugged in?)"},
        {"/dev/null", "not a serial device"},
        {dir_.File("folder"), "not a serial device"},
    };
    for (const auto& line : lines) {
        EXPECT_NE(r.err.find("\nquenmar-flash: " + line.port + ": " + line.outcome + "\n"),
                  std::string::npos)
            << line.port << r;
    }
    EXPECT_EQ(r.out.find("Update completed !"), std::string::npos) << r;
    // The log page's lines and the ports' events are for --verbose only.
    EXPECT_EQ(r.out.find(": busy"), std::string::npos) << r;
}

// When no port opens at all, the reason says so instead of "no device answered".
TEST_F(ToolCli, SearchWhereNoPortOpensSaysSo) {
    Pty held;
    held.ReleaseSlave();
    PortHolder holder(held.Path());
    const std::string missing = dir_.File("no-such-port");
    const RunResult r = Run("quenmar-flash", {"-f", WritePex(), "--passphrase", kPassphrase, "-v"},
                            {{"QUENMAR_SERIAL_PORTS", held.Path() + "," + missing}});
    EXPECT_TRUE(r.Exited(1)) << r;
    // The machine's own ports take part in every search; the exact reason needs none of them.
    if (Run("quenmar-flash", {"--list-ports"}).out.empty()) {
        EXPECT_NE(r.err.find("quenmar-flash: no serial port could be opened (" + held.Path() +
                             ", " + missing + "); name the port with --port\n"),
                  std::string::npos)
            << r;
    }
    EXPECT_NE(r.err.find("\nquenmar-flash: " + held.Path() + ": busy (held by another program)\n"),
              std::string::npos)
        << r;
    // --verbose shows every try as it happens (the scan at each pass refuses both) and the
    // log page's summary.
    EXPECT_NE(r.out.find("      " + held.Path() + " (pass 1): busy (held by another program)\n"),
              std::string::npos)
        << r;
    EXPECT_NE(r.out.find("      " + missing + " (pass 3): not found"), std::string::npos) << r;
    EXPECT_NE(r.out.find("    " + missing + ": not found"), std::string::npos) << r;
}

}  // namespace
