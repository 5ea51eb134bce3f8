// pextool: encode Intel HEX into ".pex" firmware files, decode them with the updater's own
// loader, and verify a file's minisign signature the way the updater does. The passphrase
// comes from --passphrase or from the updater settings; it is never printed.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "crypto/errors.h"
#include "crypto/line_cipher.h"
#include "firmware/firmware_loader.h"
#include "firmware/pex_writer.h"
#include "platform/file_io.h"
#include "settings/settings.h"
#include "signing/minisign.h"
#include "signing/signature_source.h"
#include "version/version.h"

namespace {

// 1 covers both a failed record check and a file that verify refuses; 2 covers every caught
// exception in main.
constexpr int kExitOk = 0;
constexpr int kExitRecordCheckFailed = 1;
constexpr int kExitUsageOrFileError = 2;

// A problem with the command line or a file: message for standard error, exit 2. A command
// line problem also points to --help.
struct UsageError {
    std::string message;
    // False for file and settings problems, so the message gets no "try --help" hint.
    bool commandLine = true;
};

void PrintHelp(std::ostream& out) {
    out << "Usage:\n"
           "  pextool encode [--passphrase P] INPUT.hex OUTPUT.pex\n"
           "  pextool decode [--passphrase P] INPUT.pex [-o IMAGE.bin]\n"
           "  pextool verify [--public-key KEY] [--passphrase P] INPUT.pex\n"
           "  pextool -h | --help\n"
           "  pextool --version\n"
           "\n"
           "encode  Encrypts each line of an Intel HEX file (its line end dropped) with one\n"
           "        call of a freshly keyed RC4 line cipher, in order, and writes each result\n"
           "        as a Base64 line ending in CR LF. Empty input lines are refused, since\n"
           "        the updater rejects blank lines.\n"
           "decode  Loads a .pex file exactly as the updater does and prints its log lines.\n"
           "        With -o, writes the padded image (a whole number of 128-byte blocks).\n"
           "        A file the updater would still refuse (no end-of-file record, data\n"
           "        under a second upper address, no data) gets a warning on standard error.\n"
           "verify  Checks INPUT.pex against its minisign signature INPUT.pex.minisig with\n"
           "        the maker's public key (--public-key, or the public_key setting), as the\n"
           "        updater does before it uses a file, prints the key id and the trusted\n"
           "        comment, then decodes the verified bytes.\n"
           "\n"
           "The RC4 key is the SHA-256 digest of the passphrase. Without --passphrase the\n"
           "updater's passphrase setting is used: key firmware/passphrase in\n"
           "  "
        << UpdaterSettingsPath()
        << "\n"
           "(built-in default when missing). The passphrase is never printed.\n"
           "\n"
           "Exit status: 0 success; 1 a record check failed while decoding, or verify\n"
           "             refused the file; 2 usage error or file error.\n";
}

struct Options {
    bool help = false;
    bool version = false;
    std::string command;
    std::optional<std::string> passphrase;
    std::optional<std::string> output;     // decode -o
    std::optional<std::string> publicKey;  // verify --public-key
    std::vector<std::string> files;
};

// For example, "decode -o x.bin in.pex" gives files {in.pex} and output x.bin. An option's value
// is taken from the next argument as it stands, even when it begins with '-'.
Options ParseArguments(int argc, char** argv) {
    Options options;
    if (argc < 2) throw UsageError{"missing command (encode, decode or verify)"};
    options.command = argv[1];
    if (options.command == "--help" || options.command == "-h") {
        options.help = true;
        return options;
    }
    if (options.command == "--version") {
        options.version = true;
        return options;
    }
    if (options.command != "encode" && options.command != "decode" && options.command != "verify") {
        throw UsageError{"unknown command '" + options.command + "'"};
    }
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](const std::string& name) {
            if (i + 1 >= argc) throw UsageError{name + " needs a value"};
            return std::string(argv[++i]);
        };
        // --help after the command returns at once, before the file count is checked.
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            return options;
        }
        if (arg == "--passphrase") {
            options.passphrase = value(arg);
        } else if (arg.rfind("--passphrase=", 0) == 0) {
            options.passphrase = arg.substr(std::string("--passphrase=").size());
        } else if (arg == "--public-key" && options.command == "verify") {
            options.publicKey = value(arg);
        } else if (arg.rfind("--public-key=", 0) == 0 && options.command == "verify") {
            options.publicKey = arg.substr(std::string("--public-key=").size());
        } else if (arg == "-o" && options.command == "decode") {
            options.output = value(arg);
        } else if (arg.size() > 1 && arg[0] == '-') {
            throw UsageError{"unknown option '" + arg + "' for " + options.command};
        } else {
            options.files.push_back(arg);
        }
    }
    // encode needs two files; decode and verify need exactly one.
    const std::size_t wanted = options.command == "encode" ? 2 : 1;
    if (options.files.size() != wanted) {
        throw UsageError{options.command == "encode"
                             ? "encode needs INPUT.hex and OUTPUT.pex"
                             : options.command + " needs exactly one INPUT.pex"};
    }
    return options;
}

// The updater's settings, read as the updater reads them: a file it would refuse to run with
// is a file error here too (exit 2), one it would use with a warning gets the same warning.
UpdaterSettings LoadSettings() {
    UpdaterSettings settings = LoadUpdaterSettings();
    if (!settings.error.empty()) throw UsageError{settings.error, false};
    if (!settings.warning.empty()) std::cerr << "pextool: warning: " << settings.warning << "\n";
    return settings;
}

// The settings are read only when --passphrase is absent, so a broken settings file does not
// matter in that case.
std::string Passphrase(const Options& options) {
    if (options.passphrase) return *options.passphrase;
    return LoadSettings().passphrase;
}

int Encode(const Options& options) {
    const std::string& input = options.files[0];
    const std::string& output = options.files[1];
    const std::vector<std::string> records = ReadTextLines(input);
    // Every line is checked before the cipher is keyed or any output is written, so a refused
    // input leaves OUTPUT.pex untouched. The line number shown is 1-based.
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (records[i].empty()) {
            throw UsageError{input + ": line " + std::to_string(i + 1) +
                                 " is empty; a .pex file cannot hold blank lines",
                             false};
        }
    }
    const std::string pex = EncodePexText(records, Passphrase(options));
    WriteFileBytes(output, pex.data(), pex.size());
    std::cout << "Encoded " << records.size() << " lines into " << output << "\n";
    return kExitOk;
}

// A folder of our own for "data.bin", removed however the load ends.
class PrivateWorkDir {
  public:
    // The folder is created under the system temporary directory from an "XXXXXX" pattern. If
    // creation fails, the constructor throws, so no destructor runs.
    PrivateWorkDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "pextool-XXXXXX").generic_string();
        if (!MakePrivateFolder(pattern)) {
            throw UsageError{"cannot create a temporary folder", false};
        }
        path_ = pattern;
    }
    // Errors from the removal are ignored, because a destructor must not throw.
    ~PrivateWorkDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    PrivateWorkDir(const PrivateWorkDir&) = delete;
    PrivateWorkDir& operator=(const PrivateWorkDir&) = delete;
    // Carries a trailing '/' so that callers can append a file name directly, as Verify does with
    // "verified.pex".
    std::string WithSeparator() const { return path_.string() + "/"; }

  private:
    std::filesystem::path path_;
};

// Loads `file` with the updater's loader, printing its log lines; false when a record check
// failed (the causes are on standard error, after `failure`).
bool LoadForUser(const Options& options, const std::string& file, const std::string& shownName,
                 const std::string& workDir, std::vector<std::uint8_t>& image,
                 std::int64_t& imageSize, FirmwareLoadReport& report, const char* failure) {
    // The cipher is keyed fresh on each call, from the same passphrase source that Encode uses.
    Rc4LineCipher cipher(Passphrase(options));
    FirmwareLoadIo io;
    io.log = [](const std::string& line) { std::cout << line << "\n"; };
    // The image buffer must hold kImageCapacity bytes; both callers allocate exactly that much.
    // imageSize gets the used length.
    const bool loaded =
        LoadFirmwareFile(file, workDir, cipher, image.data(), imageSize, io, &report);
    // Flushing puts the loader's log lines on standard output ahead of the error lines that follow
    // on standard error.
    std::cout.flush();
    if (!loaded) {
        std::cerr << "pextool: " << shownName << ": a record check failed (see the log above)"
                  << failure << "\n";
        // The hint comes from the report and is printed only when it is not empty.
        const std::string hint = FirstLineFailureHint(report);
        if (!hint.empty()) std::cerr << "pextool: " << shownName << ": " << hint << "\n";
    }
    return loaded;
}

int Decode(const Options& options) {
    // Zero-filled to full capacity, but only the first imageSize bytes are written out.
    std::vector<std::uint8_t> image(kImageCapacity, 0);
    std::int64_t imageSize = 0;
    PrivateWorkDir workDir;
    FirmwareLoadReport report;
    if (!LoadForUser(options, options.files[0], options.files[0], workDir.WithSeparator(), image,
                     imageSize, report, "; no image written")) {
        return kExitRecordCheckFailed;
    }
    // The updater refuses such a file; decoding it is still useful to look at what is there.
    const std::string cause = UnsafeImageCause(report, imageSize);
    // Unlike in Verify, this problem is only a warning: decode still exits 0 and writes the image.
    if (!cause.empty()) {
        std::cerr << "pextool: warning: " << options.files[0] << ": " << cause
                  << "; the updater refuses this file\n";
    }
    if (options.output) {
        // When a record check has failed, the function has already returned, so no partial image
        // reaches the output file.
        WriteFileBytes(*options.output, image.data(), static_cast<std::size_t>(imageSize));
    }
    return kExitOk;
}

int Verify(const Options& options) {
    namespace signing = quenmar::signing;
    const std::string& file = options.files[0];
    // An option value replaces the setting, and the settings file is then not read for the key.
    const std::string key =
        options.publicKey ? *options.publicKey : LoadSettings().publicKey;
    // This is a command line problem, so the message gets the --help hint.
    if (key.empty()) throw UsageError{"verify needs --public-key KEY or the public_key setting"};
    // The key first: one that cannot check any file is the caller's mistake, whatever the file.
    if (std::string why; !signing::ParsePublicKey(key, why))
        throw UsageError{(options.publicKey ? "option --public-key: " : "the public_key setting: ") +
                             why,
                         options.publicKey.has_value()};

    // The signature covers these bytes; the loader reads a private copy of exactly them, so a
    // file changed after the check is never the one that passes.
    const std::string bytes = ReadFileContent(file);
    const signing::SignatureSource source = signing::LocateSignature(file);
    const signing::Verdict verdict = signing::VerifyFirmware(bytes, source, key);
    if (!verdict.ok) {
        std::cerr << "pextool: " << file << ": " << verdict.words;
        // The detail is added only for an unsigned file.
        if (!verdict.detail.empty() && verdict.cause == signing::Cause::NotSigned)
            std::cerr << " (" << verdict.detail << ")";
        std::cerr << "\n";
        // A bad key, a missing signature or a library failure gives exit 2. Every other refusal,
        // such as a signature that does not match, gives exit 1.
        const bool fileOrUsage = verdict.cause == signing::Cause::BadPublicKey ||
                                 verdict.cause == signing::Cause::SignatureUnavailable ||
                                 verdict.cause == signing::Cause::LibraryFailure;
        return fileOrUsage ? kExitUsageOrFileError : kExitRecordCheckFailed;
    }
    std::cout << "Signature verified (key id " << verdict.keyId
              << (verdict.prehashed ? "" : ", legacy form") << ")\n"
              << "Trusted comment: " << verdict.trustedComment << "\n";

    PrivateWorkDir workDir;
    // The loader reads this copy of the checked bytes, while messages still name the user's file.
    const std::string copy = workDir.WithSeparator() + "verified.pex";
    WriteFileBytes(copy, bytes.data(), bytes.size());
    std::vector<std::uint8_t> image(kImageCapacity, 0);
    std::int64_t imageSize = 0;
    FirmwareLoadReport report;
    if (!LoadForUser(options, copy, file, workDir.WithSeparator(), image, imageSize, report, ""))
        return kExitRecordCheckFailed;
    // Here a file that the updater would refuse fails verify with exit 1, while decode only warns.
    const std::string cause = UnsafeImageCause(report, imageSize);
    if (!cause.empty()) {
        std::cerr << "pextool: " << file << ": " << cause << "; the updater refuses this file\n";
        return kExitRecordCheckFailed;
    }
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Options options = ParseArguments(argc, argv);
        if (options.help) {
            PrintHelp(std::cout);
            return kExitOk;
        }
        if (options.version) {
            std::cout << "pextool " << quenmar::kVersion << "\n";
            return kExitOk;
        }
        if (options.command == "encode") return Encode(options);
        // The command has already been checked, so anything other than encode and decode is
        // verify.
        return options.command == "decode" ? Decode(options) : Verify(options);
    } catch (const UsageError& e) {
        // UsageError is a plain struct and not a std::exception, so it needs its own handler. All
        // handlers fall through to exit 2.
        std::cerr << "pextool: " << e.message << (e.commandLine ? "; try --help" : "") << "\n";
    } catch (const EInOutError& e) {
        std::cerr << "pextool: " << e.what() << "\n";
    } catch (const ECipherError& e) {
        std::cerr << "pextool: cannot key the cipher: " << e.what() << "\n";
    } catch (const std::exception& e) {
        std::cerr << "pextool: " << e.what() << "\n";
    }
    return kExitUsageOrFileError;
}
