// A PostgreSQL server of the test's own: initdb and pg_ctl from Debian's postgresql package in a
// private temporary folder, reached only through a unix socket there. As root the server runs
// as the unprivileged user "nobody" (PostgreSQL refuses root), its folder handed to that user.
// The role "quenmar" logs in with a password that only a password file (passfile=) holds.
#pragma once

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

class PostgresServer {
  public:
    // Where the server programs are; empty when the postgresql package is missing.
    static std::string BinDir() {
        for (const char* dir : {"/usr/lib/postgresql/15/bin", "/usr/lib/postgresql/16/bin",
                                "/usr/lib/postgresql/17/bin"}) {
            if (std::filesystem::exists(std::string(dir) + "/pg_ctl")) return dir;
        }
        return {};
    }

    PostgresServer() : bin_(BinDir()) {
        if (bin_.empty()) return;
        const std::filesystem::path root = dir_.Path();
        data_ = (root / "data").string();
        socketDir_ = root.string();
        // The socket's name holds the port: a number of our own, the socket in our folder.
        port_ = 40000 + static_cast<int>(getpid() % 20000);
        std::ofstream(root / "pw") << kPassword << "\n";
        if (geteuid() == 0) {
            const passwd* nobody = getpwnam("nobody");
            if (nobody == nullptr) {
                error_ = "no user nobody to run the server as";
                return;
            }
            uid_ = nobody->pw_uid;
            gid_ = nobody->pw_gid;
            for (const auto& p : {root, root / "pw"})
                if (chown(p.c_str(), uid_, gid_) != 0) error_ = "cannot hand the folder over";
        }
        // The client's password file: only the client (this process) may read it.
        passfile_ = (root / "client.pgpass").string();
        {
            std::ofstream pass(passfile_);
            pass << socketDir_ << ":" << port_ << ":*:quenmar:" << kPassword << "\n";
        }
        chmod(passfile_.c_str(), 0600);
        if (!Run({bin_ + "/initdb", "-D", data_, "-U", "quenmar", "--pwfile=" + (root / "pw").string(),
                  "-A", "scram-sha-256", "--no-sync", "-E", "UTF8", "--locale=C"})) {
            error_ = "initdb failed (see " + (root / "log").string() + ")";
            return;
        }
        started_ = Start();
        if (!started_) {
            error_ = "the server did not start: " + ReadWholeFile((root / "log").string());
            return;
        }
        // The database of the tests.
        Run({bin_ + "/../bin/createdb", "-h", socketDir_, "-p", std::to_string(port_), "-U",
             "quenmar", "history"},
            {"PGPASSFILE=" + (root / "server.pgpass").string()});
    }

    ~PostgresServer() {
        if (started_) Stop();
    }

    bool Usable() const { return !bin_.empty() && started_; }
    const std::string& Error() const { return error_; }

    // The URL a station is given: no password, the password file named.
    std::string Url() const {
        return "postgresql:///history?host=" + socketDir_ + "&port=" + std::to_string(port_) +
               "&user=quenmar&passfile=" + passfile_;
    }

    bool Start() {
        const bool ok = Run({bin_ + "/pg_ctl", "-D", data_, "-l", (dir_.Path() / "log").string(), "-w",
                             "-t", "30", "-o",
                             "-k " + socketDir_ + " -p " + std::to_string(port_) +
                                 " -c listen_addresses='' -c fsync=off",
                             "start"});
        started_ = ok;
        return ok;
    }
    bool Stop() {
        const bool ok = Run({bin_ + "/pg_ctl", "-D", data_, "-m", "fast", "-w", "stop"});
        if (ok) started_ = false;
        return ok;
    }

    static constexpr const char* kPassword = "not-in-any-url-7";

  private:
    // Runs a server program (as nobody when root), its output to the folder's log; true on 0.
    bool Run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
        const std::string serverPass = (dir_.Path() / "server.pgpass").string();
        if (!std::filesystem::exists(serverPass)) {
            std::ofstream(serverPass) << "*:*:*:quenmar:" << kPassword << "\n";
            chmod(serverPass.c_str(), 0600);
            if (uid_ != 0 && chown(serverPass.c_str(), uid_, gid_) != 0) return false;
        }
        const pid_t pid = fork();
        if (pid < 0) return false;
        if (pid == 0) {
            const std::string log = (dir_.Path() / "programs.log").string();
            std::FILE* out = std::fopen(log.c_str(), "a");
            if (out != nullptr) {
                dup2(fileno(out), 1);
                dup2(fileno(out), 2);
            }
            if (chdir(dir_.Path().c_str()) != 0) _exit(126);
            if (uid_ != 0) {
                if (setgroups(0, nullptr) != 0 || setgid(gid_) != 0 || setuid(uid_) != 0) _exit(126);
            }
            for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
            setenv("LC_ALL", "C", 1);
            std::vector<char*> argv;
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0) {
        }
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    TempDir dir_;
    std::string bin_, data_, socketDir_, passfile_, error_;
    int port_ = 0;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    bool started_ = false;
};
