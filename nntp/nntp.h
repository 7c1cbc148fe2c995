// velto-nntpd: the board's message base served to newsreaders (NNTP).
// Readers never take the board lock; a post is appended under it, as the
// board software enters a message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/address.h"
#include "common/msgbase.h"

namespace nntp {

// ------------------------------------------------------------ settings

struct Group {
    std::string tag;   // as VELTO.CFG spells it
    std::string name;  // the tag in lower case
    std::int16_t number = 0;
    bool netmail = false;
};

struct Config {
    std::string msg_base_path;  // make_path'd
    NetAddress bbs_address;
    std::string sysop_name;
    std::string news_password;  // the crypt(3) hash; empty: nobody may post
    std::vector<Group> groups;  // TRASH left out, in area order
};

// Reads VELTO.CFG in the current directory. False with *why when it cannot
// be used (a missing file, key or address).
[[nodiscard]] bool read_config(Config* c, std::string* why);

// ------------------------------------------------------------ charset

// The board's code page (437) to UTF-8 and back (what it cannot hold: '?').
[[nodiscard]] std::string cp437_to_utf8(std::string_view bytes);
[[nodiscard]] std::string utf8_to_cp437(std::string_view text);
// Latin-1 to UTF-8 (a post that names that charset).
[[nodiscard]] std::string latin1_to_utf8(std::string_view bytes);

// ------------------------------------------------------------ reading

// The link records of one area by message number (<n>.LNK).
struct MsgidRef {
    NetAddress origin;
    std::uint32_t serial = 0;
};

class LinkIndex {
public:
    // Reads the link file (a missing one has no records); false when it
    // cannot be read.
    bool load(const std::string& lnk_name);
    [[nodiscard]] const MsgidRef* find(std::uint32_t number) const;
    // The message whose record holds origin and serial (0 when none).
    [[nodiscard]] std::uint32_t number_of(const NetAddress& origin, std::uint32_t serial) const;
    // Whether the file is still as it was when read (an index read before a
    // mail round changed it is not used).
    [[nodiscard]] bool matches(const std::string& lnk_name) const;
    // What the file was when it was read.
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    bool exists = false;

private:
    struct Entry {
        std::uint32_t number;
        MsgidRef ref;
    };
    std::vector<Entry> entries_;  // by number
};

// The listening server reads every area's link file once after it changed
// and its sessions start with that copy (a fork shares it), so a session
// does not read a file of LinkHistory records for each GROUP.
void refresh_link_cache(const Config& cfg);
// The cached index of an area while its file is as it was when read.
[[nodiscard]] const LinkIndex* cached_links(const std::string& base_path, std::int16_t area);

// One area read beside the mail programs: no share lock, and only the
// records that were whole when it was opened (the area's length taken then).
class AreaReader {
public:
    AreaReader() = default;
    ~AreaReader();
    AreaReader(const AreaReader&) = delete;
    AreaReader& operator=(const AreaReader&) = delete;

    // False when the area's files cannot be read (a missing .MES is an empty
    // area, not a failure).
    [[nodiscard]] bool open(const std::string& base_path, std::int16_t number);
    void close();
    [[nodiscard]] std::uint64_t records() const { return records_; }
    [[nodiscard]] bool header_at(std::uint64_t index, MessageHeader* h);
    // Index of the first record numbered n or more (records() when none).
    [[nodiscard]] std::uint64_t lower_bound(std::uint32_t n);
    // The record numbered n, if the area holds it.
    [[nodiscard]] bool find(std::uint32_t n, MessageHeader* h, std::uint64_t* index = nullptr);
    // The message's blocks, one string each (at most kMaxArticleBlocks).
    [[nodiscard]] bool text(const MessageHeader& h, std::vector<std::string>* blocks);
    // The MSGID of message n from the link file, read at the first call.
    [[nodiscard]] const MsgidRef* msgid_of(std::uint32_t n);
    // The message whose link record holds origin and serial (0 when none).
    [[nodiscard]] std::uint32_t number_of(const NetAddress& origin, std::uint32_t serial);

private:
    const LinkIndex& links();
    int mes_ = -1, tx_ = -1;
    std::uint64_t records_ = 0;
    std::string base_;
    std::int16_t number_ = 0;
    const LinkIndex* links_ = nullptr;
    LinkIndex own_links_;
};

// A message's text is read up to this many blocks (2 MiB): a session's
// memory stays bounded whatever a header claims.
constexpr std::size_t kMaxArticleBlocks = 16384;

// ------------------------------------------------------------ articles

// What an article is built from; ids come from the caller, which knows the
// area and its link file.
struct ArticleSource {
    const Group* group = nullptr;
    MessageHeader header;
    std::vector<std::string> blocks;
    std::string message_id;    // "<...>"
    std::string references;    // "" or "<...>"
    std::string msgid_kludge;  // "z:n/f[.p] xxxxxxxx" or ""
    std::string reply_kludge;
    NetAddress sender;  // from the MSGID, the origin line, or the board
};

// The body lines (code-page bytes) the text blocks give, 0x01 breaks taken
// as the exporter takes them.
[[nodiscard]] std::vector<std::string> body_lines(const MessageHeader& h, const std::vector<std::string>& blocks);
// The address in a body's last origin line, if it has one.
[[nodiscard]] bool origin_address(const std::vector<std::string>& lines, NetAddress* out);

[[nodiscard]] std::string message_id_for_msgid(const NetAddress& origin, std::uint32_t serial);
[[nodiscard]] std::string message_id_local(std::int16_t area, std::uint32_t number, const NetAddress& board);
struct ParsedId {
    bool msgid = false;  // the MSGID form; else the local form
    NetAddress origin;
    std::uint32_t serial = 0;
    std::int16_t area = 0;
    std::uint32_t number = 0;
};
[[nodiscard]] bool parse_message_id(std::string_view id, const NetAddress& board, ParsedId* out);

// RFC 5322 date of the header's date and time ("" when it names none).
[[nodiscard]] std::string article_date(const MessageHeader& h);
// Header lines, each ending in CRLF (UTF-8).
[[nodiscard]] std::string article_head(const ArticleSource& a);
// Body lines, each ending in CRLF, dot-stuffed when stuff is set.
[[nodiscard]] std::string article_body(const ArticleSource& a, bool stuff);
// A header's value by name (case-insensitive) as article_head writes it.
[[nodiscard]] std::string header_value(const ArticleSource& a, std::string_view name);
// The overview line (without its CRLF): number, then the OVERVIEW.FMT fields.
[[nodiscard]] std::string overview_line(const ArticleSource& a);

// ------------------------------------------------------------ commands

constexpr std::size_t kMaxCommandLine = 512;  // octets, CRLF included

struct Command {
    std::string verb;               // upper case
    std::vector<std::string> args;  // as sent
    std::string tail;               // the line from the second argument on (a name or password with blanks)
};
// Splits a command line (without its CRLF); false for an empty line, a NUL,
// or more than a few arguments.
[[nodiscard]] bool parse_command(std::string_view line, Command* out);

// An article range of LISTGROUP/OVER/HDR: "n", "n-", "n-m".
[[nodiscard]] bool parse_range(std::string_view text, std::uint32_t* lo, std::uint32_t* hi);

// ------------------------------------------------------------ posting

struct Post {
    std::string newsgroup;     // the one group named
    std::string from_name;     // code page, at most 40
    std::string to_name;       // code page, at most 40 (netmail: "Name z:n/f.p")
    std::string subject;       // code page, at most 50
    std::string references;    // the last Message-ID of References
    bool has_address = false;  // X-FTN-To (or To) named an FTN address
    NetAddress address;
    std::vector<std::string> lines;  // body, code page, unwrapped
};
// The posted article (dot-unstuffed, CRLF or LF lines) into a Post; false
// with the 441 reason when it cannot be taken.
[[nodiscard]] bool parse_post(std::string_view article, const std::string& sysop, Post* out, std::string* why);
// The text blocks a post's lines become (cut at 78 columns like the
// importer's, an empty line one empty block).
[[nodiscard]] std::vector<std::string> post_blocks(const std::vector<std::string>& lines);

// ------------------------------------------------------------ sessions

struct Connection {
    int in = -1, out = -1;
    bool loopback = false;
    std::string peer;
};

struct Limits {
    int idle_seconds = 600;
    std::size_t max_article = 1u << 20;  // octets of one POST
    int lock_wait_seconds = 10;          // for the board lock when posting
};

// One NNTP session until QUIT, the client's end, or the idle limit.
void run_session(const Config& cfg, const Connection& c, const Limits& limits);

// The program: velto-nntpd [--listen HOST:PORT | --inetd].
[[nodiscard]] int nntpd_main(int argc, char** argv);
// VeltoLink news-password: sets NewsPassword in VELTO.CFG.
[[nodiscard]] int news_password_main();
// VELTO.CFG's text with NewsPassword set to hash (the rest byte for byte).
[[nodiscard]] std::string with_news_password(const std::string& text, const std::string& hash);

}  // namespace nntp
