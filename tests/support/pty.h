// A pseudo-terminal pair standing in for a device. The code under test opens the slave by its
// path; the test reads and writes the master. The slave stays open here as well, as a device's
// line stays powered, so the master sees no hang-up when the code under test closes its side.
#pragma once

#include <chrono>
#include <string>

class Pty {
  public:
    // Throws std::runtime_error when no pair can be made.
    Pty();
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    const std::string& Path() const { return path_; }
    int Master() const { return master_; }
    int Slave() const { return slave_; }

    // Writes all bytes to the master side (the code under test receives them).
    void Write(const std::string& bytes) const;
    // Reads from the master side until `count` bytes came or `timeout` passed.
    std::string Read(std::size_t count, std::chrono::milliseconds timeout) const;
    // Appends whatever the code under test has written so far to Received(); never waits.
    void Poll();
    const std::string& Received() const { return received_; }
    // Bytes written by the test that the slave side has not read yet (-1 once released).
    int InputWaiting() const;
    // Closes the test's own slave descriptor: only the program under test holds the line then.
    void ReleaseSlave();
    // Closes both of the test's sides, as a device pulled out: the program under test then
    // reads EIO and its polls report a hang-up. Write, Read and Poll do nothing afterwards.
    void Unplug();

  private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
    std::string received_;
};
