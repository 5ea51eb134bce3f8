/*
 * Hands the client's line to a shell command run as a child process, whose standard input and
 * output are pipes. RelayToCommand starts the child, then loops: it passes buffered client bytes
 * into the child one at a time and writes the child's output back to the line. The loop ends when
 * the child's output reaches end of file. The function then reaps the child, waits for the line to
 * drain and reports. gRelayChild holds the child's pid only while it runs.
 */
#include "rx_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "device.h"

namespace devsim {

std::atomic<pid_t> gRelayChild{0};

namespace {

constexpr auto kDrainWait = std::chrono::milliseconds(2000);

// Loops over partial writes and retries on EINTR; any other write error returns false.
bool WriteAll(int fd, const std::uint8_t* data, std::size_t count) {
    while (count > 0) {
        const ssize_t wrote = write(fd, data, count);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += wrote;
        count -= static_cast<std::size_t>(wrote);
    }
    return true;
}

}  // namespace

int RelayToCommand(PtyLine& line, const Options& options) {
    int toChild[2];
    int fromChild[2];
    // The pipe ends close at exec, so the child keeps only the dup2 copies on its standard input
    // and output.
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) {
        std::perror("device-sim: pipe");
        return kExitSetup;
    }
    const pid_t child = fork();
    if (child < 0) {
        std::perror("device-sim: fork");
        return kExitSetup;
    }
    if (child == 0) {
        dup2(toChild[0], STDIN_FILENO);
        dup2(fromChild[1], STDOUT_FILENO);
        execl("/bin/sh", "sh", "-c", options.rxCmd.c_str(), static_cast<char*>(nullptr));
        // Reached only when execl fails.
        _exit(127);
    }
    gRelayChild = child;
    // Without these closes the parent would hold a writer of fromChild itself, and the read at the
    // loop's end would never see end of file.
    close(toChild[0]);
    close(fromChild[1]);
    std::fprintf(stderr, "device-sim: bootloader phase handed to: %s\n", options.rxCmd.c_str());

    std::uint64_t toCount = 0;
    std::uint64_t fromCount = 0;
    bool childInputOpen = true;
    for (;;) {
        // Bytes from the client go on one at a time, so --line-rate paces them.
        while (line.HasBuffered()) {
            const int byte = line.ReadByte(0);
            if (byte < 0) break;
            const std::uint8_t b = static_cast<std::uint8_t>(byte);
            // After the first failed write, client bytes are still counted but dropped.
            if (childInputOpen && !WriteAll(toChild[1], &b, 1)) childInputOpen = false;
            ++toCount;
        }
        pollfd fds[2] = {{line.MasterFd(), POLLIN, 0}, {fromChild[0], POLLIN, 0}};
        // The 200 ms limit brings the loop back to its head even without new input, so buffered
        // bytes not yet handed out get another try.
        const int ready = poll(fds, 2, 200);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents & POLLIN) line.Fill(0);  // the loop head passes the bytes on
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            std::uint8_t chunk[1024];
            const ssize_t got = read(fromChild[0], chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            // A read of 0 is end of file on the child's output; an error other than EINTR ends the
            // relay too.
            if (got <= 0) break;  // the receiver has finished
            line.Write(chunk, static_cast<std::size_t>(got));
            fromCount += static_cast<std::uint64_t>(got);
        }
    }
    // Closing the write end gives the child end of file on its standard input.
    close(toChild[1]);
    close(fromChild[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    gRelayChild = 0;
    line.WaitDrained(kDrainWait);
    // A child ended by a signal counts as failed and shows status -1.
    const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::fprintf(
        stderr, "device-sim: external receiver %s (status %d); %llu byte(s) in, %llu out\n",
        ok ? "succeeded" : "failed", WIFEXITED(status) ? WEXITSTATUS(status) : -1,
        static_cast<unsigned long long>(toCount), static_cast<unsigned long long>(fromCount));
    return ok ? kExitOk : kExitRelay;
}

}  // namespace devsim
