// Loopback sockets for the network tests: a port nothing listens on, and a listener that the
// test answers (or leaves unanswered) itself.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

// Bound once to learn a free number, then closed: a connection there is refused at once.
inline int ClosedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ADD_FAILURE() << "no free port: " << std::strerror(errno);
    }
    close(fd);
    return ntohs(address.sin_port);
}

// A socket listening on 127.0.0.1 at a free port, with `backlog` connections queued by the
// kernel; the test accepts them (or never does). Closed when destroyed; never inherited by a
// program the test starts, so a closed listener refuses at once.
class LoopbackListener {
  public:
    explicit LoopbackListener(int backlog) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            listen(fd_, backlog) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "no loopback listener: " << std::strerror(errno);
        }
        port_ = ntohs(address.sin_port);
    }
    ~LoopbackListener() {
        if (fd_ >= 0) close(fd_);
    }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    int Fd() const { return fd_; }
    int Port() const { return port_; }
    // "127.0.0.1:PORT", as a server host setting names it.
    std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
    // Wakes a thread blocked in accept() on Fd().
    void Shutdown() const { shutdown(fd_, SHUT_RDWR); }

  private:
    int fd_ = -1;
    int port_ = 0;
};
