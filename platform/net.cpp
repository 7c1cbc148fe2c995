// Sockets, session processes, unlocked reads and the password hash for
// velto-nntpd.
#include "platform/net.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform {

namespace {

// Carries a server from listening socket to finished session: listen_tcp opens the socket,
// accept_peer waits for and takes one connection, start_session forks, read_some and write_all
// move the bytes, and reap_sessions collects ended children. Alongside that it reads regular files
// by position without taking locks, and hashes, compares and prompts for passwords. accept_peer
// and peer_of both turn a raw address into log text and a loopback flag through address_text. It
// holds no data between calls; open descriptors are handed to the caller.
std::string address_text(const sockaddr* sa, bool* loopback) {
    char host[INET6_ADDRSTRLEN] = {};
    unsigned port = 0;
    *loopback = false;
    if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        port = ntohs(in->sin_port);
        *loopback = (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    } else if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        port = ntohs(in6->sin6_port);
        const std::uint8_t* b = in6->sin6_addr.s6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) *loopback = true;
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && b[12] == 127) *loopback = true;
    } else if (sa->sa_family == AF_UNIX) {
        *loopback = true;
        return "local";
    } else {
        return "unknown";
    }
    std::string t = sa->sa_family == AF_INET6 ? std::string("[") + host + "]" : std::string(host);
    return t + ":" + std::to_string(port);
}

}  // namespace

int listen_tcp(const std::string& host, const std::string& port, std::string* why) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* list = nullptr;
    // A null host together with AI_PASSIVE means the wildcard address, so an empty host listens on
    // all interfaces.
    int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
    if (rc != 0) {
        *why = ::gai_strerror(rc);
        return -1;
    }
    int fd = -1;
    // The first address that both binds and listens wins. An earlier one that failed leaves its
    // text in *why even then, so *why counts only when -1 is returned.
    for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            *why = std::strerror(errno);
            continue;
        }
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 64) == 0) break;
        *why = std::strerror(errno);
        ::close(fd);
        fd = -1;
    }
    ::freeaddrinfo(list);
    return fd;
}

int local_port(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return 0;
}

bool accept_peer(int listen_fd, int timeout_ms, Peer* peer) {
    // A signal makes poll fail, which ends here as false as well, so the caller gets control back
    // before the timeout is up.
    if (wait_readable(listen_fd, timeout_ms) != Wait::ready) return false;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
        // Out of descriptors: the connection stays queued, and polling at
        // once again would only spin.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) ::poll(nullptr, 0, 100);
        return false;
    }
    peer->fd = fd;
    peer->text = address_text(reinterpret_cast<sockaddr*>(&ss), &peer->loopback);
    return true;
}

Peer peer_of(int fd) {
    Peer p;
    p.fd = fd;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        // Not a socket: a pipe or a terminal of a process on this machine.
        p.loopback = errno == ENOTSOCK;
        p.text = p.loopback ? "local" : "unknown";
        return p;
    }
    p.text = address_text(reinterpret_cast<sockaddr*>(&ss), &p.loopback);
    return p;
}

Wait wait_readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, timeout_ms);
    if (rc > 0) return Wait::ready;
    if (rc == 0) return Wait::timeout;
    return Wait::failed;
}

long read_some(int fd, void* buf, std::size_t n) {
    for (;;) {
        ssize_t r = ::read(fd, buf, n);
        if (r >= 0) return static_cast<long>(r);
        if (errno != EINTR) return -1;
    }
}

bool write_all(int fd, const void* data, std::size_t n, int timeout_ms) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (n > 0) {
        pollfd w{fd, POLLOUT, 0};
        // The limit starts afresh with each wait, so 3 parts with 1000 ms may wait nearly 3
        // seconds in all. On false, part of the data may already have gone out.
        int rc = ::poll(&w, 1, timeout_ms);
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return false;
        ssize_t k = ::write(fd, p, n);
        if (k < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

void close_fd(int fd) {
    if (fd >= 0) ::close(fd);
}

int take_stdout_for_session() {
    // Asking for 3 or above keeps the copy off descriptors 0 to 2 even when one of them is closed.
    // Standard output is redirected only after the copy exists, so a failure leaves it as it was.
    int fd = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return -1;
    ::dup2(2, 1);
    return fd;
}

void ignore_broken_pipe() { ::signal(SIGPIPE, SIG_IGN); }

// fork copies stdio buffers that are not yet flushed, and end_session flushes them in the child,
// so pending output must be flushed before this call or it can appear twice.
long start_session() { return static_cast<long>(::fork()); }

int reap_sessions() {
    int n = 0;
    int status = 0;
    while (::waitpid(-1, &status, WNOHANG) > 0) ++n;
    return n;
}

void end_session(int code) {
    // _exit skips the stdio flush, so buffered text would be lost without this.
    std::fflush(nullptr);
    ::_exit(code);
}

int open_unlocked(const std::string& dos_name, FileError* err) {
    FileError perr = FileError::none;
    std::string host = host_path(dos_name, false, &perr);
    if (perr != FileError::none) {
        *err = perr;
        return -1;
    }
    // Without O_NONBLOCK, opening a FIFO would wait for a writer before the file type could be
    // checked. The flag is taken off again once fstat has shown a regular file.
    int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        *err = errno == ENOENT ? FileError::not_found : errno == EACCES ? FileError::access_denied : FileError::other;
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *err = FileError::access_denied;
        errno = EISDIR;
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    *err = FileError::none;
    return fd;
}

ReadResult read_fd_at(int fd, std::uint64_t offset, void* buf, std::size_t n) {
    ReadResult r;
    auto* p = static_cast<std::uint8_t*>(buf);
    while (r.got < n) {
        // pread leaves the file offset alone, so processes that share the descriptor after a fork
        // do not disturb each other.
        ssize_t k = ::pread(fd, p + r.got, n - r.got, static_cast<off_t>(offset + r.got));
        if (k < 0) {
            if (errno == EINTR) continue;
            r.status = ReadStatus::error;
            return r;
        }
        if (k == 0) {
            r.status = ReadStatus::short_read;
            return r;
        }
        r.got += static_cast<std::size_t>(k);
    }
    return r;
}

bool fd_length(int fd, std::uint64_t* length, std::int64_t* mtime_ns) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    *length = static_cast<std::uint64_t>(st.st_size);
    if (mtime_ns) *mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return true;
}

std::string crypt_phrase(const std::string& phrase, const std::string& setting) {
    crypt_data data{};
    const char* h = ::crypt_r(phrase.c_str(), setting.c_str(), &data);
    // A refused setting gives NULL or a string that starts with '*'.
    if (h == nullptr || h[0] == '*') return {};
    return h;
}

std::string new_crypt_setting() {
    char out[CRYPT_GENSALT_OUTPUT_SIZE] = {};
    // Null prefix, zero count and null random bytes leave the method, the cost and the randomness
    // to the library.
    if (::crypt_gensalt_rn(nullptr, 0, nullptr, 0, out, sizeof out) == nullptr) return {};
    return out;
}

bool equal_secrets(const std::string& a, const std::string& b) {
    unsigned diff = a.size() == b.size() ? 0u : 1u;
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    // There is no early exit: the work depends on the lengths, not on where the strings differ.
    // One differing byte is enough, as 'c' ^ 'd' gives 7 and no later |= can clear it.
    for (std::size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

bool read_secret_line(const char* prompt, std::string* out) {
    out->clear();
    termios old{};
    const bool tty = ::isatty(0) && ::tcgetattr(0, &old) == 0;
    if (tty) {
        std::fputs(prompt, stderr);
        std::fflush(stderr);
        termios quiet = old;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(0, TCSAFLUSH, &quiet);
    }
    bool got = false;
    char c = 0;
    for (;;) {
        // One byte at a time, so nothing past the newline is taken from the input and a second
        // call finds the next line.
        ssize_t r = ::read(0, &c, 1);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got = true;
        if (c == '\n') break;
        // Bytes past 4096 are still read but dropped, so the rest of a long line is not taken for
        // the next one.
        if (out->size() < 4096) out->push_back(c);
    }
    if (tty) {
        ::tcsetattr(0, TCSAFLUSH, &old);
        std::fputs("\n", stderr);
    }
    if (!out->empty() && out->back() == '\r') out->pop_back();
    return got;
}

}  // namespace platform
