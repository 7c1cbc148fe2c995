// What velto-nntpd needs of the host beyond the board's files: a listening
// socket, one process per session, reads and writes with a time limit, files
// read beside a mail round without a share lock, and the password hash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace platform {

// ---------------------------------------------------------------- sockets

// A listening TCP socket on host (a numeric address or a name) and port;
// -1 with *why (the system's error text) when it cannot be had.
[[nodiscard]] int listen_tcp(const std::string& host, const std::string& port, std::string* why);

// The port a listening socket got (the one asked for, or the system's
// choice for port 0); 0 when it cannot be told.
[[nodiscard]] int local_port(int fd);

struct Peer {
    int fd = -1;
    bool loopback = false;  // 127.0.0.0/8, ::1, a local socket or a pipe
    std::string text;       // "address:port", for the log
};
// Waits up to timeout_ms for a connection: true with *peer, false on a
// timeout, a signal, or a failed accept.
[[nodiscard]] bool accept_peer(int listen_fd, int timeout_ms, Peer* peer);
// What the other end of a descriptor is: standard input under inetd or
// socket activation. A descriptor that is no socket (a pipe, a terminal)
// counts as local.
[[nodiscard]] Peer peer_of(int fd);

enum class Wait { ready, timeout, failed };
// Waits until fd can be read (data, its end, or an error to read).
[[nodiscard]] Wait wait_readable(int fd, int timeout_ms);
// One read: the bytes got, 0 at the end, -1 on an error.
[[nodiscard]] long read_some(int fd, void* buf, std::size_t n);
// Writes all of it, waiting at most timeout_ms for each part to go; false
// when the peer is gone or too slow.
[[nodiscard]] bool write_all(int fd, const void* data, std::size_t n, int timeout_ms);
void close_fd(int fd);

// Moves standard output onto standard error and returns a new descriptor for
// what standard output was: the session's socket under inetd, so that no
// console line can ever reach the client.
[[nodiscard]] int take_stdout_for_session();
// A signal on a socket whose peer left must not end the process.
void ignore_broken_pipe();

// ------------------------------------------------------------- processes

// Starts a session process: 0 in it, its id in the caller, -1 (errno set)
// when none could be started.
[[nodiscard]] long start_session();
// Sessions that ended since the last call (never waits).
[[nodiscard]] int reap_sessions();
// Ends a session process at once, without the caller's exit handlers.
[[noreturn]] void end_session(int code);

// ----------------------------------------------- reading beside a mail round

// Opens an existing file for reading without any share lock, so that a mail
// round that writes it is never kept waiting; -1 with *err when it cannot.
[[nodiscard]] int open_unlocked(const std::string& dos_name, FileError* err);
// n bytes at offset, as read_at.
[[nodiscard]] ReadResult read_fd_at(int fd, std::uint64_t offset, void* buf, std::size_t n);
// The file's length now (and when its data last changed, when asked); false
// (errno set) when it cannot be had.
[[nodiscard]] bool fd_length(int fd, std::uint64_t* length, std::int64_t* mtime_ns = nullptr);

// --------------------------------------------------------------- secrets

// crypt(3) of phrase with setting (a whole hash or a prefix and salt); ""
// when the method or setting is refused.
[[nodiscard]] std::string crypt_phrase(const std::string& phrase, const std::string& setting);
// A fresh setting for crypt_phrase: the system's preferred method, random salt.
[[nodiscard]] std::string new_crypt_setting();
// Equal, in a time that does not tell how much of them is.
[[nodiscard]] bool equal_secrets(const std::string& a, const std::string& b);
// One line from standard input; on a terminal the prompt goes to standard
// error and the typing is not echoed. False at the end of the input.
[[nodiscard]] bool read_secret_line(const char* prompt, std::string* out);

}  // namespace platform
