// velto-nntpd's command line: a listening server (one process per session)
// or one session on standard input and output (inetd, socket activation).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/log.h"
#include "common/state.h"
#include "common/version.h"
#include "nntp/nntp.h"
#include "platform/net.h"

namespace nntp {

namespace {

// A loopback address: unless --listen names another, only clients on this machine can connect.
constexpr const char* kDefaultListen = "127.0.0.1:1119";

void usage(std::FILE* to) {
    std::fputs(
        "usage: velto-nntpd [--listen HOST:PORT] [--max-sessions N] [--idle-timeout SECONDS]\n"
        "       velto-nntpd --inetd [--idle-timeout SECONDS]\n"
        "Serves the board of the current directory (VELTO.CFG) to newsreaders.\n"
        "  --listen HOST:PORT   address to listen on (default 127.0.0.1:1119)\n"
        "  --inetd              one session on standard input and output\n"
        "  --max-sessions N     sessions at once (default 64)\n"
        "  --idle-timeout S     close a session idle this long (default 600)\n",
        to);
}

// The last ':' divides, so an IPv6 host can hold colons: "[::1]:1119" gives "::1" and "1119". An
// empty host is let through.
bool split_host_port(const std::string& text, std::string* host, std::string* port) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 == text.size()) return false;
    *host = text.substr(0, colon);
    *port = text.substr(colon + 1);
    if (host->size() >= 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
    for (char c : *port)
        if (c < '0' || c > '9') return false;
    // The length is checked first, so atoi sees five digits at most. 65535 passes, 65536 does not,
    // and 0 is accepted.
    return port->size() <= 5 && std::atoi(port->c_str()) <= 65535;
}

// The whole text must be a number from 1 to most. A value too large for long comes back from
// strtol as LONG_MAX, which is above the limits passed here, so it is refused too.
bool read_count(const char* text, long most, long* out) {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < 1 || v > most) return false;
    *out = v;
    return true;
}

// The parent only accepts and counts; each client is served in a process of its own. Returns 1
// when it cannot listen and 0 after a stop signal.
int serve(const Config& cfg, const std::string& host, const std::string& port, long max_sessions,
          const Limits& limits) {
    std::string why;
    const int fd = platform::listen_tcp(host, port, &why);
    if (fd < 0) {
        std::fprintf(stderr, "velto-nntpd: cannot listen on %s:%s (%s)\n", host.c_str(), port.c_str(), why.c_str());
        return 1;
    }
    platform::install_stop_signals();
    // Prints the port asked back from the socket, which tells the real one when port 0 was given.
    std::fprintf(stderr, "velto-nntpd: listening on %s:%d\n", host.c_str(), platform::local_port(fd));
    long active = 0;
    while (platform::stop_signal() == 0) {
        // Ended sessions are taken off on each pass, before the limit is compared. accept_peer
        // gives up after its time limit, so this and the stop signal are seen without a new
        // client.
        active -= platform::reap_sessions();
        platform::Peer peer;
        if (!platform::accept_peer(fd, 1000, &peer)) continue;
        if (active >= max_sessions) {
            static const char busy[] = "400 Too many sessions; try again later\r\n";
            (void)platform::write_all(peer.fd, busy, sizeof busy - 1, 1000);
            platform::close_fd(peer.fd);
            continue;
        }
        // Has to come before start_session: a refresh in the child would be lost with that
        // process, and the next session would read the files again.
        refresh_link_cache(cfg);
        const long pid = platform::start_session();
        if (pid == 0) {
            // The child has no use for the listening socket. It must finish in end_session, or it
            // would go on with the parent's accept loop.
            platform::close_fd(fd);
            Connection c{peer.fd, peer.fd, peer.loopback, peer.text};
            run_session(cfg, c, limits);
            platform::close_fd(peer.fd);
            platform::end_session(0);
        }
        // A negative pid means that no process was started: it is not counted, and the client is
        // just closed below.
        if (pid > 0) ++active;
        // The parent gives up its own descriptor; the session has its copy. Kept open, descriptors
        // would pile up and the connection would outlast its session.
        platform::close_fd(peer.fd);
    }
    platform::close_fd(fd);
    std::fprintf(stderr, "velto-nntpd: %s received, stopped listening\n", platform::stop_signal_name());
    return 0;
}

}  // namespace

// Exit status 2 stands for a wrong command line and 1 for a configuration or socket that cannot be
// used.
int nntpd_main(int argc, char** argv) {
    program_name = "velto-nntpd";
    platform::ignore_broken_pipe();
    std::string listen = kDefaultListen;
    bool inetd = false;
    long max_sessions = 64, idle = 600;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Moves i on, so the option's value is not taken for the next argument.
        auto value = [&](const char* opt) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "velto-nntpd: %s needs a value\n", opt);
                return nullptr;
            }
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        }
        if (a == "--version") {
            std::printf("velto-nntpd %d.%d\n", kVersionMajor, kVersionMinor);
            return 0;
        }
        if (a == "--inetd") {
            inetd = true;
        } else if (a == "--listen") {
            const char* v = value("--listen");
            if (!v) return 2;
            listen = v;
        } else if (a == "--max-sessions" || a == "--idle-timeout") {
            const char* v = value(a.c_str());
            long* into = a == "--max-sessions" ? &max_sessions : &idle;
            if (!v || !read_count(v, a == "--max-sessions" ? 4096 : 86400, into)) {
                std::fprintf(stderr, "velto-nntpd: %s takes a whole number\n", a.c_str());
                return 2;
            }
        } else {
            std::fprintf(stderr, "velto-nntpd: unknown argument %s\n", a.c_str());
            usage(stderr);
            return 2;
        }
    }
    std::string host, port;
    // Checked before the configuration is read; with --inetd the address is not looked at.
    if (!inetd && !split_host_port(listen, &host, &port)) {
        std::fprintf(stderr, "velto-nntpd: --listen takes HOST:PORT, not %s\n", listen.c_str());
        return 2;
    }
    Limits limits;
    limits.idle_seconds = static_cast<int>(idle);
    // Under inetd standard output is the client: console lines go to
    // standard error from here on.
    const int out = inetd ? platform::take_stdout_for_session() : -1;
    Config cfg;
    std::string why;
    if (!read_config(&cfg, &why)) {
        std::fprintf(stderr, "velto-nntpd: %s\n", why.c_str());
        // Under inetd a client is already connected, so it gets a 400 line as well as the message
        // on standard error.
        if (inetd) {
            static const char down[] = "400 Service not available: the board's configuration cannot be read\r\n";
            (void)platform::write_all(out, down, sizeof down - 1, 1000);
        }
        return 1;
    }
    if (!inetd) return serve(cfg, host, port, max_sessions, limits);
    const platform::Peer peer = platform::peer_of(0);
    // Input is descriptor 0 and output the one from take_stdout_for_session, so replies do not
    // depend on what descriptor 1 has become.
    Connection c{0, out, peer.loopback, peer.text};
    run_session(cfg, c, limits);
    return 0;
}

}  // namespace nntp
