// Why a port did not open, on real objects: each failure reaches the line's last error with its
// cause.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "serial/open_error.h"
#include "serial/serial_line.h"
#include "support/temp_dir.h"
#include "test_support.h"

namespace {

// Opens path in a child that has dropped its privileges to the user nobody and returns
// the cause it met (the tests run as root, who may open anything).
TOpenCause CauseAsNobody(const std::string& path) {
    // getpwnam returns null when the system has no such account; the case then fails instead of
    // quietly opening the port as root.
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) {
        ADD_FAILURE() << "no user nobody";
        return TOpenCause::None;
    }
    const pid_t child = fork();
    // In the child the groups, the group and then the user are dropped in that order, since a
    // process that has already given up root by setuid can no longer change its group.
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 ||
            setuid(nobody->pw_uid) != 0)
            _exit(100);
        TSerialLine line;
        line.Connect(path);
        // The cause travels back as the exit status, so its value must stay below 100, the code
        // the parent reserves for a broken child.
        _exit(static_cast<int>(line.LastError().Cause));
    }
    int status = 0;
    // A failed fork, a failed wait, death by a signal or a code of 100 or more all count as a
    // broken child, not as a cause.
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) >= 100) {
        ADD_FAILURE() << "the unprivileged child failed";
        return TOpenCause::None;
    }
    return static_cast<TOpenCause>(WEXITSTATUS(status));
}

struct TOpenCase {
    const char* name;
    std::string path;
    bool asNobody;
    TOpenCause cause;
    const char* words;  // part of DescribeOpenError's text
};

class SerialOpenError : public testing::Test {
  protected:
    // Builds what the cases open: a pseudo-terminal only root may open, one held by holder, a
    // regular file and a directory in a temporary directory.
    void SetUp() override {
        // A root-owned port only its owner may use, as a tty without the user's group.
        ASSERT_EQ(chown(closed.Path().c_str(), 0, 0), 0);
        ASSERT_EQ(chmod(closed.Path().c_str(), 0600), 0);
        // holder stays open for the whole test, so every other opening of held meets a busy port.
        holder.Connect(held.Path());  // another program holding the port
        ASSERT_TRUE(holder.IsOpen());
        // Mode 0666 lets the unprivileged child past the permission check, so it must report Busy
        // and not PermissionDenied.
        ASSERT_EQ(chmod(held.Path().c_str(), 0666), 0);  // busy, not forbidden
        std::ofstream(dir.File("firmware.txt")) << "not a port";
        std::filesystem::create_directory(dir.File("folder"));
    }

    Pty closed;
    Pty held;
    TSerialLine holder;
    TempDir dir;
};

TEST_F(SerialOpenError, EachFailureGivesItsCause) {
    const TOpenCase cases[] = {
        {"missing path", "/dev/quenmar-no-such-port", false, TOpenCause::NotFound, "not found"},
        {"empty name", "", false, TOpenCause::NotFound, "not found"},
        {"root-only port, unprivileged user", closed.Path(), true,
         TOpenCause::PermissionDenied,
         "permission denied (add your user to the group that owns the port, e.g. dialout, then "
         "log in again)"},
        {"port held by another line", held.Path(), false, TOpenCause::Busy,
         "busy (held by another program)"},
        {"port held by another line, unprivileged user", held.Path(), true,
         TOpenCause::Busy, "busy"},
        {"/dev/null", "/dev/null", false, TOpenCause::NotSerialDevice, "not a serial device"},
        {"regular file", dir.File("firmware.txt"), false, TOpenCause::NotSerialDevice,
         "not a serial device"},
        {"directory", dir.File("folder"), false, TOpenCause::NotSerialDevice,
         "not a serial device"},
    };
    // Cases run as nobody get only the cause back through the exit status, so their device name
    // and SystemText are not checked.
    for (const TOpenCase& c : cases) {
        SCOPED_TRACE(c.name);
        TOpenError error;
        if (c.asNobody) {
            error.Cause = CauseAsNobody(c.path);
        } else {
            TSerialLine line;
            line.Connect(c.path);
            EXPECT_FALSE(line.IsOpen());
            EXPECT_EQ(line.Device(), c.path);
            error = line.LastError();
            EXPECT_FALSE(error.SystemText.empty());
        }
        // On failure, OpenCauseKey prints the short key of the cause that was actually found.
        EXPECT_EQ(error.Cause, c.cause) << OpenCauseKey(error.Cause);
        EXPECT_NE(DescribeOpenError(error).find(c.words), std::string::npos)
            << DescribeOpenError(error);
    }
    EXPECT_TRUE(holder.IsOpen()) << "the holder keeps its port";
}

TEST_F(SerialOpenError, SuccessClearsTheLastError) {
    TSerialLine line;
    // The first attempt fails with Busy while holder has the port. After holder closes it, the
    // same line object connects and its last error resets to no failure with empty text.
    line.Connect(held.Path());
    EXPECT_EQ(line.LastError().Cause, TOpenCause::Busy);
    holder.Close();
    line.Connect(held.Path());
    ASSERT_TRUE(line.IsOpen());
    EXPECT_FALSE(line.LastError().Failed());
    EXPECT_EQ(line.LastError().SystemText, "");
    EXPECT_EQ(DescribeOpenError(line.LastError()), "");
    line.Close();
    EXPECT_FALSE(line.LastError().Failed()) << "closing is no failure";
}

TEST(SerialOpenErrorWords, OtherGivesTheSystemText) {
    // For Other the description is exactly the system text, with no words added.
    EXPECT_EQ(DescribeOpenError({TOpenCause::Other, "Input/output error"}), "Input/output error");
    const std::pair<TOpenCause, const char*> keys[] = {
        {TOpenCause::None, "ok"},
        {TOpenCause::NotFound, "not-found"},
        {TOpenCause::PermissionDenied, "permission-denied"},
        {TOpenCause::Busy, "busy"},
        {TOpenCause::NotSerialDevice, "not-serial"},
        {TOpenCause::Other, "other"},
    };
    for (const auto& [cause, key] : keys) EXPECT_STREQ(OpenCauseKey(cause), key);
}

}  // namespace
