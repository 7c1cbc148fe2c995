// Real mailer sessions for the interop tests: binkd nodes on loopback, each
// with its own config in a temporary folder, started and stopped by the test.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fixture/run.h"
#include "kit/util.h"

namespace peer {

// Full path of an outside program, or "" when it is not installed.
inline std::string find_tool(const std::string& name) {
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    path += ":/usr/sbin:/sbin:/usr/local/sbin";
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        if (!dir.empty()) {
            std::string full = dir + "/" + name;
            if (access(full.c_str(), X_OK) == 0) return full;
        }
        start = end + 1;
    }
    return "";
}

// A local TCP port that nothing listens on right now.
inline int free_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

inline bool port_accepts(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// FidoNet address pieces for binkd's outbound names.
struct FtnAddr {
    int zone, net, node, point;
    std::string str() const {
        return std::to_string(zone) + ":" + std::to_string(net) + "/" + std::to_string(node) +
               (point ? "." + std::to_string(point) : "");
    }
};

// One binkd node: its folder holds binkd.cfg, the outbound (BSO) and its log;
// received files go to `inbound` (a board's InboundPath).
class BinkdNode {
public:
    BinkdNode(std::string binkd, std::string dir, FtnAddr self, std::string inbound, int port)
        : binkd_(std::move(binkd)), dir_(std::move(dir)), self_(self), inbound_(std::move(inbound)), port_(port) {
        fx::make_dirs(dir_ + "/outbound");
        fx::make_dirs(inbound_);
        fx::make_dirs(dir_ + "/temp");
    }
    ~BinkdNode() { stop(); }
    BinkdNode(const BinkdNode&) = delete;
    BinkdNode& operator=(const BinkdNode&) = delete;

    // A node this one may talk to, with the session password of both sides;
    // other_port 0: that node only calls in, it is never called.
    // options: binkd's node line flags (e.g. "-nd").
    void link(const FtnAddr& other, int other_port, const std::string& password, const std::string& options = "") {
        std::string host = other_port ? "127.0.0.1:" + std::to_string(other_port) : "-";
        links_.push_back("node " + other.str() + "@fidonet " + (options.empty() ? "" : options + " ") + host + " " +
                         password);
    }

    std::string outbound() const { return dir_ + "/outbound"; }
    std::string log_text() const { return fx::read_text(dir_ + "/binkd.log"); }

    void write_config() const {
        std::string c;
        c += "domain fidonet " + outbound() + " " + std::to_string(self_.zone) + "\n";
        c += "address " + self_.str() + "@fidonet\n";
        c += "sysname \"Velto test " + self_.str() + "\"\n";
        c += "sysop \"Test Sysop\"\nlocation \"loopback\"\nnodeinfo 115200,TCP,BINKP\n";
        c += "iport " + std::to_string(port_) + "\n";
        c += "oport " + std::to_string(port_) + "\n";
        c += "inbound " + inbound_ + "\n";
        c += "inbound-nonsecure " + dir_ + "/nonsecure\n";
        c += "temp-inbound " + dir_ + "/temp\n";
        c += "log " + dir_ + "/binkd.log\nloglevel 4\nconlog 0\n";
        for (const auto& l : links_) c += l + "\n";
        fx::make_dirs(dir_ + "/nonsecure");
        fx::write_text(dir_ + "/binkd.cfg", c);
    }

    // Starts the server side and waits (bounded) until it accepts calls.
    bool start_server() {
        write_config();
        pid_ = fork();
        if (pid_ == 0) {
            int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 0);
            dup2(devnull, 1);
            dup2(devnull, 2);
            setpgid(0, 0);
            std::string cfg = dir_ + "/binkd.cfg";
            execl(binkd_.c_str(), binkd_.c_str(), "-s", cfg.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (port_accepts(port_)) return true;
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            poll(nullptr, 0, 20);
        }
        return false;
    }

    // Calls the other node, runs one session (files both ways) and returns.
    fx::RunResult poll_once(const FtnAddr& other) {
        write_config();
        return fx::run_tool({binkd_, "-p", "-P", other.str(), dir_ + "/binkd.cfg"}, dir_, {}, 60);
    }

    // The same call killed (SIGKILL) after ms milliseconds, as when the
    // machine or binkd goes down in a session; a call done sooner just ends.
    void poll_killed(const FtnAddr& other, int ms) {
        write_config();
        pid_t pid = fork();
        if (pid == 0) {
            int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 0);
            dup2(devnull, 1);
            dup2(devnull, 2);
            setpgid(0, 0);  // binkd's session children go with it
            std::string cfg = dir_ + "/binkd.cfg", addr = other.str();
            execl(binkd_.c_str(), binkd_.c_str(), "-p", "-P", addr.c_str(), cfg.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        setpgid(pid, pid);
        poll(nullptr, 0, ms);
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        int status;
        waitpid(pid, &status, 0);
    }

    void stop() {
        if (pid_ <= 0) return;
        kill(-pid_, SIGTERM);
        kill(pid_, SIGTERM);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int status;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(-pid_, SIGKILL);
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            poll(nullptr, 0, 20);
        }
        pid_ = -1;
    }

private:
    std::string binkd_;
    std::string dir_;
    FtnAddr self_;
    std::string inbound_;
    int port_;
    std::vector<std::string> links_;
    pid_t pid_ = -1;
};

}  // namespace peer
