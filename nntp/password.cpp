// VeltoLink news-password: the sysop's password for velto-nntpd, stored in
// VELTO.CFG as a crypt(3) hash only.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/ascii.h"
#include "common/config.h"
#include "common/run.h"
#include "common/startup.h"
#include "common/tracked.h"
#include "nntp/nntp.h"
#include "platform/net.h"
#include "platform/users.h"

namespace nntp {

namespace {

// Returns 1 so that callers can report the reason and leave with that exit status in one
// statement.
int refuse(const std::string& why) {
    std::fprintf(stderr, "VeltoLink news-password: %s\n", why.c_str());
    return 1;
}

// Stops at '=' as well as at a blank, so "NewsPassword=x" and "NewsPassword = x" both give
// "NewsPassword". A blank line gives an empty word.
std::string first_word(const std::string& line) {
    std::size_t a = 0;
    while (a < line.size() && ascii::is_blank(static_cast<unsigned char>(line[a]))) ++a;
    std::size_t b = a;
    while (b < line.size() && !ascii::is_blank(static_cast<unsigned char>(line[b])) && line[b] != '=') ++b;
    return line.substr(a, b - a);
}

}  // namespace

// The configuration with its NewsPassword line set to hash: the first such
// line replaced, else a new one before [Areas] (or at the end); every other
// byte as it was.
std::string with_news_password(const std::string& text, const std::string& hash) {
    // One CRLF anywhere makes the added line end in CRLF too; otherwise LF is used.
    const std::string eol = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
    const std::string entry = "NewsPassword = " + hash;
    std::size_t areas = std::string::npos;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t nl = text.find('\n', at);
        const std::size_t end = nl == std::string::npos ? text.size() : nl;
        const std::string line = text.substr(at, end - at);
        // What follows a ';' is left out of the key test, so a commented-out "; NewsPassword = x"
        // is not taken for the setting.
        const std::string key_part = line.substr(0, line.find(';'));
        if (key_part.find('=') != std::string::npos && ascii::equal_nocase(first_word(key_part), "NewsPassword")) {
            // The line's own end (CR before LF) stays as it was.
            const std::size_t keep = !line.empty() && line.back() == '\r' ? end - 1 : end;
            // Everything from the key's line start to its line end goes, including any comment
            // behind the old value. Only the first such line is replaced.
            return text.substr(0, at) + entry + text.substr(keep);
        }
        // The place is only remembered here: a NewsPassword line further down still wins over
        // inserting a new one. The new entry goes in front of this line, ahead of the area list.
        if (areas == std::string::npos && ascii::equal_nocase(first_word(line), "[Areas]")) areas = at;
        at = nl == std::string::npos ? text.size() : nl + 1;
    }
    if (areas != std::string::npos) return text.substr(0, areas) + entry + eol + text.substr(areas);
    std::string out = text;
    // Without this, a last line lacking its line end would run together with the new entry.
    if (!out.empty() && out.back() != '\n') out += eol;
    return out + entry + eol;
}

int news_password_main() {
    if (!platform::file_exists(kConfigFileName))
        return refuse(std::string("no ") + kConfigFileName + " here: run it in the board's directory");
    std::string pw, again;
    if (!platform::read_secret_line("News password: ", &pw) || pw.empty())
        return refuse("no password given (it is read from the terminal or standard input)");
    // Only a terminal is asked twice; piped input supplies the password once.
    if (platform::input_is_terminal()) {
        if (!platform::read_secret_line("Again: ", &again) || again != pw) return refuse("the two entries differ");
    }
    const std::string setting = platform::new_crypt_setting();
    const std::string hash = setting.empty() ? std::string() : platform::crypt_phrase(pw, setting);
    // The hash is written unquoted on a configuration line. A ';' would start a comment there, and
    // a line end would split the entry in two.
    if (hash.empty() || hash.find_first_of("; \t\r\n\"") != std::string::npos)
        return refuse("the system's crypt(3) gave no usable hash");
    platform::FileError err = platform::FileError::none;
    // The lock is held from before the read until after the replacement, so another holder of the
    // board lock cannot change the file in between and lose its change. Each exit below has to
    // release it.
    const int lock = platform::lock_file(kBoardLockName, &err);
    if (lock < 0)
        return refuse(err == platform::FileError::sharing
                          ? "a mail round is using the board; try again when it ends"
                          : std::string("cannot take the board's lock: ") + std::strerror(errno ? errno : EIO));
    std::FILE* in = platform::open_file(kConfigFileName, "rb", &err);
    std::vector<std::uint8_t> bytes;
    bool ok = in && platform::read_to_end(in, bytes);
    // An error on close counts as a failed read, so a partly read file is not written back as the
    // whole configuration.
    if (in && !platform::close_read_stream(in)) ok = false;
    if (!ok) {
        platform::unlock_file(lock);
        return refuse(std::string("cannot read ") + kConfigFileName + ": " + std::strerror(errno ? errno : EIO));
    }
    const std::string updated = with_news_password(std::string(bytes.begin(), bytes.end()), hash);
    std::string temp;
    // The new text goes to a temporary file first; the configuration is touched only by the
    // commit, so a failed write leaves the old one in place.
    std::FILE* out = open_temp_tracked(kConfigFileName, temp);
    if (!out) {
        platform::unlock_file(lock);
        return refuse(std::string("cannot write beside ") + kConfigFileName + ": " +
                      std::strerror(errno ? errno : EIO));
    }
    // The file holds the packet password too: it keeps its permissions.
    platform::copy_permissions(kConfigFileName, temp);
    const bool written = platform::write_stream(out, updated.data(), updated.size()) == updated.size();
    if (!written) discard_temp(out, temp);
    // The && keeps a short write from being committed: in that case the temporary file has already
    // been discarded and must not be used again.
    const bool committed = written && commit_replace(out, temp, kConfigFileName);
    // Released on success and failure alike, before the result is reported.
    platform::unlock_file(lock);
    if (!committed)
        return refuse(std::string("cannot write ") + kConfigFileName + ": " + std::strerror(errno ? errno : EIO));
    std::printf("NewsPassword set in %s; velto-nntpd takes it at its next start.\n", kConfigFileName);
    return 0;
}

}  // namespace nntp
