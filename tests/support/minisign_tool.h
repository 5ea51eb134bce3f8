// The real minisign tool for the signature tests: key pairs without a password (-W, so it asks
// nothing) and signatures, made in a test's own folder.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "support/temp_dir.h"

namespace testsupport {

inline std::string ShellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Runs `minisign ARGS` (ARGS already quoted for the shell) with standard input /dev/null;
// a failure is a fatal test failure.
inline void RunMinisign(const std::string& args) {
    const std::string command = "minisign " + args + " </dev/null >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
}

// A key pair in `dir`: NAME.pub and NAME.key.
struct MinisignKey {
    std::string publicFile;
    std::string secretFile;
    std::string publicKey;  // the bare Base64 key, as `minisign -P` takes it
    // From the key file's comment, padded to 16 hex digits: minisign drops leading zeros
    // (one key in sixteen prints 15 digits), the updater always shows 16.
    std::string keyId;

    MinisignKey(const TempDir& dir, const std::string& name)
        : publicFile(dir.File(name + ".pub")), secretFile(dir.File(name + ".key")) {
        RunMinisign("-G -W -p " + ShellQuoted(publicFile) + " -s " + ShellQuoted(secretFile));
        const std::string text = ReadWholeFile(publicFile);
        const std::size_t second = text.find('\n') + 1;
        publicKey = text.substr(second, text.find('\n', second) - second);
        const std::string marker = "minisign public key ";
        const std::size_t at = text.find(marker) + marker.size();
        keyId = text.substr(at, text.find('\n') - at);
        if (keyId.size() < 16) keyId.insert(0, 16 - keyId.size(), '0');
    }

    // Signs `file` into `signature` (default FILE.minisig) with trusted comment `comment`
    // (minisign's own when empty); `legacy` makes the legacy (-l) form.
    void Sign(const std::string& file, const std::string& comment = "", bool legacy = false,
              const std::string& signature = "") const {
        std::string args = std::string("-S") + (legacy ? " -l" : "") + " -s " +
                           ShellQuoted(secretFile) + " -m " + ShellQuoted(file);
        if (!signature.empty()) args += " -x " + ShellQuoted(signature);
        if (!comment.empty()) args += " -t " + ShellQuoted(comment);
        RunMinisign(args);
    }
};

}  // namespace testsupport
