// A board for velto-nntpd: the exporter's standard board (2:250/6, hub
// 2:250/0, NETMAIL 1, TRASH 2, ECHO1 3) with a sysop and a news password,
// the server run on it, and newsreaders (Python's nntplib, suck's rpost)
// pointed at it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "export_board.h"
#include "platform/net.h"

extern char** environ;

namespace nn {

constexpr const char* kSysop = "Ann Keeper";
constexpr const char* kPassword = "lighthouse";
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kRpost = "/usr/bin/rpost";

inline bool have(const char* tool) { return ::access(tool, X_OK) == 0; }

struct Board : ex::Board {
    Board() {
        cfg.set("SysopName", kSysop);
        cfg.set("NewsPassword", platform::crypt_phrase(kPassword, "$6$nntptest$"));
        cfg.write(dir.path());
    }
    // One session on standard input and output: the lines sent, the server's
    // answers.
    fx::RunResult inetd(const std::string& commands, fx::Env env = {}) const {
        cfg.write(dir.path());
        env.push_back({"TZ", "UTC"});
        env.push_back({"VELTO_FIXED_TIME", ex::kNowText});
        fx::RunOptions o;
        o.env = env;
        o.stdin_text = commands;
        return fx::run_command({fx::bin_path("velto-nntpd"), "--inetd"}, dir.path(), o);
    }
};

// velto-nntpd listening on a port of the system's choice, stopped (SIGTERM)
// when it goes.
class Server {
public:
    explicit Server(const Board& b, std::vector<std::string> extra = {}) : log_(b.dir / "nntpd.err") {
        b.cfg.write(b.dir.path());
        std::vector<std::string> args = {fx::bin_path("velto-nntpd"), "--listen", "127.0.0.1:0"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addchdir_np(&fa, b.dir.path().c_str());
        std::vector<std::string> env_text = {"TZ=UTC", std::string("VELTO_FIXED_TIME=") + ex::kNowText, "NO_COLOR=1"};
        std::vector<char*> envp;
        for (char** e = environ; *e; ++e) envp.push_back(*e);
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        for (int i = 0; i < 200 && port_ == 0 && pid_ > 0; ++i) {
            const std::string text = fx::read_text(log_);
            const std::size_t at = text.find("listening on ");
            const std::size_t nl = at == std::string::npos ? at : text.find('\n', at);
            if (nl != std::string::npos)
                port_ = std::stoi(text.substr(text.rfind(':', nl) + 1));
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    ~Server() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    [[nodiscard]] int port() const { return port_; }
    [[nodiscard]] std::string log() const { return fx::read_text(log_); }

private:
    std::string log_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// Runs a Python script (nntplib) with the port as its argument: what it
// prints, and its exit code.
inline fx::RunResult python(const Board& b, const Server& s, const std::string& script,
                            const std::string& host = "127.0.0.1") {
    fx::RunOptions o;
    o.stdin_text = "import warnings\nwarnings.simplefilter('ignore')\n" + script;
    o.merge_err = true;
    return fx::run_command({kPython, "-", std::to_string(s.port()), host}, b.dir.path(), o);
}

}  // namespace nn
