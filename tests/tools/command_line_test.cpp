// The command lines of quenmar-flash and quenmar-updater read in-process: every spelling of an
// option, the order of help and errors, and what a usage error says (never a stray secret).
#include "command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arguments.h"
#include "support/temp_dir.h"

namespace {

// argv for `words`, after a program name.
struct Argv {
    // Puts "program" in front so that argc counts argv[0]; argv_ holds pointers into words_' own
    // strings, so words_ is not changed after this loop.
    explicit Argv(std::vector<std::string> words) : words_(std::move(words)) {
        words_.insert(words_.begin(), "program");
        for (const std::string& w : words_) argv_.push_back(w.c_str());
    }
    // Includes the program name: {"-h"} gives 2.
    int argc() const { return static_cast<int>(argv_.size()); }
    const char* const* argv() const { return argv_.data(); }

  private:
    std::vector<std::string> words_;
    std::vector<const char*> argv_;
};

namespace flash = quenmar::flash;

// The Argv lives only for this call; the parser fills o and why through the references and returns
// what was asked for.
flash::Request ParseFlash(std::vector<std::string> words, flash::Options& o, std::string& why) {
    const Argv a(std::move(words));
    return flash::ParseCommandLine(a.argc(), a.argv(), o, why);
}

// Covers each way a value can be attached: glued to a short option (-ffw.pex), after '=' on a long
// one, or as the next word. Two ports, "--port=/dev/ttyS0" then "-p /dev/ttyS1", leave both in
// ports in the order given and the second in port.
TEST(FlashCommandLine, ValuesInEverySpelling) {
    flash::Options o;
    std::string why;
    ASSERT_EQ(
        ParseFlash({"-ffw.pex", "--port=/dev/ttyS0", "-p", "/dev/ttyS1", "-sexample.com:81",
                    "--passphrase", "--port", "--public-key=RW=x", "--ca-file", "ca.pem", "--watch",
                    "--retries=2", "--report", "r.jsonl", "--passphrase-fd=3", "--json", "-v"},
                   o, why),
        flash::Request::Run)
        << why;
    EXPECT_EQ(o.file, "fw.pex");
    EXPECT_EQ(o.ports, (std::vector<std::string>{"/dev/ttyS0", "/dev/ttyS1"}));
    EXPECT_EQ(o.port, "/dev/ttyS1");
    EXPECT_EQ(o.server, "example.com:81");
    EXPECT_TRUE(o.havePassphrase);
    EXPECT_EQ(o.passphrase, "--port") << "a value may look like an option";
    EXPECT_EQ(o.publicKey, "RW=x") << "only the first '=' splits";
    EXPECT_EQ(o.caFile, "ca.pem");
    EXPECT_TRUE(o.watch);
    // Numeric options such as --retries and --passphrase-fd stay as text in Options at this stage.
    EXPECT_EQ(o.retries, "2");
    EXPECT_EQ(o.report, "r.jsonl");
    EXPECT_EQ(o.passphraseFd, "3");
    EXPECT_TRUE(o.json);
    EXPECT_TRUE(o.verbose);
    EXPECT_EQ(why, "");
}

// The order decides the outcome: --help or --version before an unknown option wins, and an unknown
// option before --help is the error. "-qv" is not split into two flags, and "-xsecret" names only
// "-x", so whatever is glued to an unknown letter stays out of the message.
TEST(FlashCommandLine, HelpVersionAndUsageErrorsInTheirOrder) {
    TempDir dir;
    // An empty file that exists, so the stray-argument message names it in full; a word that names
    // no file is only counted, e.g. "s3cret" after "--passphrase p" is argument number 3.
    const std::string existing = dir.File("fw.pex");
    std::FILE* f = std::fopen(existing.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    struct {
        std::vector<std::string> words;
        flash::Request request;
        std::string why;
    } const cases[] = {
        {{"-q", "--help", "--bogus"}, flash::Request::Help, ""},
        {{"-h"}, flash::Request::Help, ""},
        {{"-q", "-v", "--version"}, flash::Request::Version, ""},
        {{"--bogus", "--help"}, flash::Request::UsageError, "unknown option --bogus"},
        {{"--help=1"}, flash::Request::UsageError, "unknown option --help"},
        {{"--json=yes"}, flash::Request::UsageError, "unknown option --json"},
        {{"-qv"}, flash::Request::UsageError, "unknown option -q"},
        {{"-xsecret"}, flash::Request::UsageError, "unknown option -x"},
        {{"--"}, flash::Request::UsageError, "unknown option --"},
        {{"-p"}, flash::Request::UsageError, "option -p needs a value"},
        {{"--file"}, flash::Request::UsageError, "option --file needs a value"},
        {{"--port="}, flash::Request::UsageError, "option --port needs a non-empty value"},
        {{"-s", ""}, flash::Request::UsageError, "option -s needs a non-empty value"},
        {{"-q", "-v"}, flash::Request::UsageError, "--quiet and --verbose exclude each other"},
        // Two programs of one tool cannot both run.
        {{"--watch", "--list-ports"}, flash::Request::UsageError,
         "--watch and --list-ports exclude each other"},
        {{"--list-ports", "--watch", "--json"}, flash::Request::UsageError,
         "--watch and --list-ports exclude each other"},
        {{"--all", "--watch"}, flash::Request::UsageError, "--watch and --all exclude each other"},
        {{"--all", "--list-ports"}, flash::Request::UsageError,
         "--list-ports and --all exclude each other"},
        {{"--watch", "-p", "/dev/ttyUSB*", "--json"}, flash::Request::Run, ""},
        {{"--passphrase", "p", "s3cret"},
         flash::Request::UsageError,
         "unexpected argument (number 3), not shown (it may be a passphrase); options begin with "
         "-"},
        {{"-"},
         flash::Request::UsageError,
         "unexpected argument (number 1), not shown (it may be a passphrase); options begin with "
         "-"},
        {{existing},
         flash::Request::UsageError,
         "unexpected argument \"" + existing +
             "\" (number 1); a firmware file is given with --file, a port with --port"},
    };
    // A fresh Options and why for each case, so values from one case cannot carry into the next.
    for (const auto& c : cases) {
        // Every flash case has at least one word, so words[0] exists.
        SCOPED_TRACE(c.words[0]);
        flash::Options o;
        std::string why;
        EXPECT_EQ(ParseFlash(c.words, o, why), c.request);
        EXPECT_EQ(why, c.why);
    }
}

namespace updater = quenmar::updater;

// The filters --since, --serial, --outcome, --firmware and --csv are accepted only together with
// --history, and --csv cannot be combined with --json.
TEST(FlashCommandLine, HistoryOptions) {
    flash::Options o;
    std::string why;
    ASSERT_EQ(ParseFlash({"--history", "--since=2026-05-01", "--serial", "A5", "--outcome", "failed",
                          "--firmware=ab12", "--csv", "--history-url", "postgresql:///h"},
                         o, why),
              flash::Request::Run)
        << why;
    EXPECT_TRUE(o.history);
    EXPECT_TRUE(o.csv);
    EXPECT_EQ(o.since, "2026-05-01");
    EXPECT_EQ(o.serial, "A5");
    EXPECT_EQ(o.outcome, "failed");
    EXPECT_EQ(o.firmware, "ab12");
    EXPECT_EQ(o.historyUrl, "postgresql:///h");
    const struct {
        std::vector<std::string> words;
        const char* why;
    } errors[] = {
        {{"--serial", "A5"}, "--since, --serial, --outcome, --firmware and --csv need --history"},
        {{"--csv"}, "--since, --serial, --outcome, --firmware and --csv need --history"},
        {{"--history", "--no-history"}, "--history and --no-history exclude each other"},
        {{"--history", "--csv", "--json"}, "--csv and --json exclude each other"},
        {{"--history", "--since"}, "option --since needs a value"},
    };
    // why is reused across the error cases; each failing parse must overwrite it for the
    // comparison to hold.
    for (const auto& e : errors) {
        flash::Options bad;
        EXPECT_EQ(ParseFlash(e.words, bad, why), flash::Request::UsageError);
        EXPECT_EQ(why, e.why);
    }
}

// Toolkit options such as -platform, -style and -display take the next word as their value even
// when it looks like an option, so "-style --help" opens the window. Whatever comes first decides:
// --version before a stray word is Version, while a stray word before --help is a usage error. An
// empty word gives "unexpected argument " with nothing after it.
TEST(UpdaterCommandLine, ToolkitOptionsPassAndTheRestIsAUsageError) {
    struct {
        std::vector<std::string> words;
        updater::Request request;
        const char* why;
    } const cases[] = {
        {{}, updater::Request::Window, ""},
        {{"-platform", "offscreen", "--style=fusion", "-reverse", "-qmljsdebugger=port:1"},
         updater::Request::Window,
         ""},
        {{"-style", "--help"}, updater::Request::Window, ""},  // "--help" is the style's name
        {{"-sync", "--version", "stray"}, updater::Request::Version, ""},
        {{"-h"}, updater::Request::Help, ""},
        {{"stray", "--help"}, updater::Request::UsageError, "unexpected argument stray"},
        {{"-"}, updater::Request::UsageError, "unexpected argument -"},
        {{""}, updater::Request::UsageError, "unexpected argument "},
        {{"-V"}, updater::Request::UsageError, "unknown option -V"},
        {{"--"}, updater::Request::UsageError, "unknown option --"},
        {{"-reverse=1"}, updater::Request::UsageError, "unknown option -reverse=1"},
        {{"-platform"}, updater::Request::UsageError, "option -platform needs a value"},
        {{"-display", ":0", "--title"},
         updater::Request::UsageError,
         "option --title needs a value"},
    };
    for (const auto& c : cases) {
        // The empty command line, which opens the window, is traced as "(none)".
        SCOPED_TRACE(c.words.empty() ? std::string("(none)") : c.words[0]);
        const Argv a(c.words);
        std::string why;
        EXPECT_EQ(updater::ParseArguments(a.argc(), a.argv(), why), c.request);
        EXPECT_EQ(why, c.why);
    }
}

}  // namespace
