// One NNTP session: the reader commands of RFC 3977, AUTHINFO USER/PASS
// (RFC 4643) and POST.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/ascii.h"
#include "common/log.h"
#include "common/msgid_store.h"
#include "common/version.h"
#include "nntp/nntp.h"
#include "nntp/store.h"
#include "platform/net.h"

namespace nntp {

namespace {

// Failed AUTHINFO PASS attempts allowed in one session: the first two are answered after a
// one-second wait, the third closes the connection.
constexpr int kMaxAuthFailures = 3;
// Size at which send() and send_raw() write out_ to the socket in the middle of an answer. The
// test comes after the append, so out_ can pass this figure by the length of the last piece.
constexpr std::size_t kFlushAt = 64 * 1024;

// Lines from the client, each at most `most` octets; a longer one is read to
// its end and reported, never kept.
class LineReader {
public:
    LineReader(int fd, int idle_ms) : fd_(fd), idle_ms_(idle_ms) {}
    enum class Got { line, too_long, closed };
    // Octets that follow the returned line stay in buf_ for the next call, so a client may send
    // several commands, or an article behind POST, in one go. That holds because run() and post()
    // share the same reader; a second reader on the descriptor would miss what is already
    // buffered.
    Got next(std::string* out, std::size_t most) {
        out->clear();
        bool overlong = false;
        for (;;) {
            while (pos_ < len_) {
                const char c = buf_[pos_++];
                if (c == '\n') {
                    if (!out->empty() && out->back() == '\r') out->pop_back();
                    if (overlong) {
                        out->clear();
                        return Got::too_long;
                    }
                    return Got::line;
                }
                // Clearing and then carrying on keeps memory bounded while the rest of the line is
                // swallowed. With most = 4 and "abcdefgh", out holds "abcd", is emptied at 'e' and
                // fills again; the newline then yields too_long and an empty string.
                if (out->size() >= most) {
                    overlong = true;
                    out->clear();
                }
                out->push_back(c);
            }
            // The idle limit runs anew for each wait, not for a whole line. A timeout, a read
            // error and end of input all come back as closed, and a last line without its newline
            // is not delivered as a line.
            if (platform::wait_readable(fd_, idle_ms_) != platform::Wait::ready) return Got::closed;
            const long n = platform::read_some(fd_, buf_, sizeof buf_);
            if (n <= 0) return Got::closed;
            pos_ = 0;
            len_ = static_cast<std::size_t>(n);
        }
    }

private:
    int fd_;
    int idle_ms_;
    char buf_[4096];
    std::size_t pos_ = 0, len_ = 0;
};

// Matches one pattern against the whole name, ignoring ASCII case: '?' stands for one character,
// '*' for any run, even an empty one.
bool wildmat_one(const char* p, const char* s) {
    for (; *p; ++p, ++s) {
        if (*p == '*') {
            // Tries the rest of the pattern at each remaining position, the end of the string
            // included, so a trailing '*' matches nothing as well as something. "a*c" on "abc"
            // fails with "c" at "bc" and succeeds at "c". The loop leaves only by returning.
            for (const char* t = s;; ++t) {
                if (wildmat_one(p + 1, t)) return true;
                if (*t == '\0') return false;
            }
        }
        if (*s == '\0') return false;
        if (*p != '?' && ascii::lower(*p) != ascii::lower(*s)) return false;
    }
    // The pattern is used up, so the name must be too: "comp" does not match "comp.lang".
    return *s == '\0';
}

// A wildmat of comma-separated patterns; the last that matches decides, and
// one with '!' in front excludes.
bool wildmat(const std::string& pattern, const std::string& name) {
    // A name that no pattern matches is left out. With "a.*,!a.b" the name "a.b" is first taken
    // and then excluded, while "a.c" stays in; in the reverse order "a.b" would be taken, since
    // the last match decides.
    bool result = false;
    std::size_t i = 0;
    // The test is <= so that an empty pattern, or the empty piece after a trailing comma, is still
    // looked at once; such a piece matches only an empty name.
    while (i <= pattern.size()) {
        std::size_t j = pattern.find(',', i);
        if (j == std::string::npos) j = pattern.size();
        std::string one = pattern.substr(i, j - i);
        const bool negate = !one.empty() && one[0] == '!';
        if (negate) one.erase(0, 1);
        if (wildmat_one(one.c_str(), name.c_str())) result = !negate;
        i = j + 1;
    }
    return result;
}

// run() reads a line, parse_command() splits it, and dispatch() hands it to a handler whose answer
// gathers in out_ until flush(). Two kinds of state last from one command to the next: the login
// (user_, have_user_, authed_) and the selection (current_, reader_, article_), which group() sets
// together and the article commands rely on. The config, connection and limits are held by
// reference and must outlive the session.
class Session {
public:
    Session(const Config& cfg, const Connection& c, const Limits& l)
        : cfg_(cfg), conn_(c), limits_(l), in_(c.in, l.idle_seconds * 1000) {}

    void run() {
        send(can_post() ? "200 velto-nntpd ready (posting after AUTHINFO)" : "201 velto-nntpd ready (no posting)");
        std::string line;
        while (!done_) {
            // Answers are buffered, so they must go out before the next read blocks; otherwise the
            // client would wait for a reply while the server waits for a command.
            flush();
            const LineReader::Got g = in_.next(&line, kMaxCommandLine - 2);
            if (g == LineReader::Got::closed) break;
            if (g == LineReader::Got::too_long) {
                send("501 Command line too long (512 octets at most)");
                continue;
            }
            Command cmd;
            if (!parse_command(line, &cmd)) {
                send("501 Syntax error");
                continue;
            }
            dispatch(cmd);
        }
        flush();
    }

private:
    // Whether posting is possible at all on this board, not whether this client may post now:
    // post() also asks for authed_. The greeting, MODE READER and the flag in LIST ACTIVE use this
    // wider sense.
    bool can_post() const { return !cfg_.news_password.empty(); }

    // Adds the CR-LF itself, so the text must come without one. As it returns void, handlers can
    // write "return send(...)" to answer and leave in one statement.
    void send(const std::string& line) {
        out_ += line;
        out_ += "\r\n";
        if (out_.size() >= kFlushAt) flush();
    }
    // For text of several lines that brings its own line ends. It must finish with CR-LF, or the
    // "." sent after it would not stand alone on its line and the client would not see the end of
    // the answer.
    void send_raw(const std::string& text) {
        out_ += text;
        if (out_.size() >= kFlushAt) flush();
    }
    // A failed write marks the connection dead, so later calls write nothing, and sets done_,
    // which ends the loop in run().
    void flush() {
        if (out_.empty() || dead_) return;
        if (!platform::write_all(conn_.out, out_.data(), out_.size(), limits_.idle_seconds * 1000)) {
            dead_ = true;
            done_ = true;
        }
        out_.clear();
    }

    // The asked name is put in lower case but g.name is compared as it stands, so a group whose
    // configured name has capitals cannot be found. A group hidden from this client gives nullptr
    // just like an unknown one, so the answer does not reveal that it exists. The pointer refers
    // into cfg_.groups.
    const Group* group_by_name(const std::string& name) const {
        const std::string n = [&] {
            std::string t = name;
            for (char& ch : t) ch = ascii::lower(ch);
            return t;
        }();
        for (const Group& g : cfg_.groups)
            if (g.name == n && visible(g)) return &g;
        return nullptr;
    }
    // Netmail groups appear only after login. Group lookup, LIST and the search by Message-ID all
    // go through this test, and a new way to reach articles needs it as well.
    bool visible(const Group& g) const { return !g.netmail || authed_; }

    // ------------------------------------------------------------- articles

    std::string id_of(const Group& g, AreaReader& r, const MessageHeader& h) {
        const bool local = h.export_flag != 'N' && h.export_flag != 'n';
        if (!local)
            if (const MsgidRef* m = r.msgid_of(h.msg_number)) return message_id_for_msgid(m->origin, m->serial);
        return message_id_local(g.number, h.msg_number, cfg_.bbs_address);
    }

    // Gathers what the article formatters need from the header, the text and the MSGID index.
    // Without with_text the blocks stay empty and the sender cannot be taken from the body, so
    // that form suits callers that use neither. It returns false only when the text cannot be
    // read; a missing MSGID or parent merely leaves fields empty.
    bool build(const Group& g, AreaReader& r, const MessageHeader& h, ArticleSource* a, bool with_text = true) {
        a->group = &g;
        a->header = h;
        a->blocks.clear();
        if (with_text && !r.text(h, &a->blocks)) return false;
        a->message_id = id_of(g, r, h);
        a->msgid_kludge.clear();
        a->reply_kludge.clear();
        a->references.clear();
        const MsgidRef* m = r.msgid_of(h.msg_number);
        if (m) a->msgid_kludge = msgid_text_of(m->origin, m->serial);
        a->sender = cfg_.bbs_address;
        const bool local = h.export_flag != 'N' && h.export_flag != 'n';
        // For a message from elsewhere the MSGID origin comes first and the address in the body is
        // the fallback. Until one of them supplies an address, the sender is the board's own.
        if (!local) {
            if (m && m->origin.zone != 0)
                a->sender = m->origin;
            else if (with_text)
                (void)origin_address(body_lines(h, a->blocks), &a->sender);
        }
        // Zero means the message answers nothing. References names the direct parent alone, not
        // the whole thread, and stays empty when the parent is no longer in the area.
        if (h.reply_to != 0) {
            MessageHeader parent;
            if (r.find(h.reply_to, &parent)) {
                a->references = id_of(g, r, parent);
                if (const MsgidRef* p = r.msgid_of(parent.msg_number))
                    a->reply_kludge = msgid_text_of(p->origin, p->serial);
            }
        }
        return true;
    }

    static bool shown(const MessageHeader& h) { return h.deleted_flag != 'Y' && h.deleted_flag != 'y'; }

    // The article by Message-ID in any group this client may read.
    bool find_by_id(const std::string& id, const Group** g, std::unique_ptr<AreaReader>* reader, MessageHeader* h) {
        ParsedId p;
        if (!parse_message_id(id, cfg_.bbs_address, &p)) return false;
        for (const Group& cand : cfg_.groups) {
            if (!visible(cand)) continue;
            // An id made from an area number can belong to one group only, so the others need not
            // be opened. One made from a MSGID does not name its area, so the visible groups are
            // tried in turn.
            if (!p.msgid && cand.number != p.area) continue;
            auto r = std::make_unique<AreaReader>();
            if (!r->open(cfg_.msg_base_path, cand.number)) continue;
            const std::uint32_t n = p.msgid ? r->number_of(p.origin, p.serial) : p.number;
            // The last comparison accepts a message only under the id the server itself gives it.
            // A message known by its MSGID is therefore not found through the area-and-number
            // form, and no article answers to two ids.
            if (n == 0 || !r->find(n, h) || !shown(*h) || id_of(cand, *r, *h) != id) continue;
            *g = &cand;
            *reader = std::move(r);
            return true;
        }
        return false;
    }

    // ------------------------------------------------------------- commands

    void dispatch(const Command& c) {
        const std::string& v = c.verb;
        if (v == "QUIT") {
            send("205 Bye");
            done_ = true;
        } else if (v == "CAPABILITIES") {
            capabilities();
        } else if (v == "MODE") {
            if (c.args.size() == 1 && ascii::equal_nocase(c.args[0], "READER"))
                send(can_post() ? "200 Reader mode, posting after AUTHINFO" : "201 Reader mode, no posting");
            else
                send("501 Only MODE READER");
        } else if (v == "DATE") {
            date();
        } else if (v == "HELP") {
            send("100 Help text follows");
            send(
                "ARTICLE BODY HEAD STAT [n|<id>], GROUP, LISTGROUP, NEXT, LAST, LIST [ACTIVE|NEWSGROUPS|OVERVIEW.FMT]");
            send("OVER/XOVER, HDR/XHDR, NEWGROUPS, DATE, AUTHINFO USER/PASS, POST, QUIT");
            send(".");
        } else if (v == "AUTHINFO") {
            authinfo(c);
        } else if (v == "LIST") {
            list(c);
        } else if (v == "GROUP") {
            if (c.args.size() != 1) return send("501 GROUP needs a group name");
            group(c.args[0], false, {});
        } else if (v == "LISTGROUP") {
            if (c.args.size() > 2) return send("501 Syntax: LISTGROUP [group [range]]");
            if (c.args.empty() && !current_) return send("412 No newsgroup selected");
            // Without an argument LISTGROUP selects the current group again, which also moves the
            // article pointer back to its first message. An empty range stands for the whole
            // group.
            group(c.args.empty() ? current_->name : c.args[0], true, c.args.size() == 2 ? c.args[1] : "");
        } else if (v == "ARTICLE" || v == "HEAD" || v == "BODY" || v == "STAT") {
            article(c);
        } else if (v == "NEXT" || v == "LAST") {
            step(v == "NEXT");
        } else if (v == "OVER" || v == "XOVER") {
            over(c);
        } else if (v == "HDR" || v == "XHDR") {
            hdr(c);
        } else if (v == "POST") {
            post();
        } else if (v == "NEWGROUPS") {
            newgroups(c);
        } else {
            send("500 Unknown command");
        }
    }

    void capabilities() {
        send("101 Capability list:");
        send("VERSION 2");
        char impl[64];
        std::snprintf(impl, sizeof impl, "IMPLEMENTATION velto-nntpd %d.%d", kVersionMajor, kVersionMinor);
        send(impl);
        send("READER");
        send("HDR");
        send("OVER");
        send("LIST ACTIVE NEWSGROUPS OVERVIEW.FMT HEADERS");
        // What is advertised follows the state: POST appears after login, and AUTHINFO USER only
        // while authinfo() would accept it, that is before login, with a password set and over
        // loopback. Keep these conditions in step with the checks there.
        if (authed_ && can_post()) send("POST");
        if (!authed_ && can_post() && conn_.loopback) send("AUTHINFO USER");
        send(".");
    }

    void date() {
        const long long t = static_cast<long long>(platform::now());
        long long days = t / 86400, secs = t % 86400;
        // Division truncates towards zero, so a time before 1970 leaves a negative remainder. For
        // t = -1 this gives 86399 seconds of day -1, which is 23:59:59 on 31 December 1969.
        if (secs < 0) {
            secs += 86400;
            --days;
        }
        // Civil date from days since 1970 (proleptic Gregorian).
        days += 719468;
        const long long era = (days >= 0 ? days : days - 146096) / 146097;
        const long long doe = days - era * 146097;
        // Takes the leap days out before dividing by 365. For 1 January 1970 days is 719468, era 4
        // and doe 135080, so yoe is (135080 - 92 + 3 - 0) / 365 = 369 and y is 1969.
        const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
        long long y = yoe + era * 400;
        const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
        // Months count from March = 0. In the same example doy is 306, mp is 1532 / 153 = 10, d is
        // 306 - 306 + 1 = 1 and m is 10 - 9 = 1.
        const long long mp = (5 * doy + 2) / 153;
        const long long d = doy - (153 * mp + 2) / 5 + 1;
        const long long m = mp < 10 ? mp + 3 : mp - 9;
        // January and February belong to the March-based year before, so 1969 becomes 1970 here.
        y += m <= 2;
        char out[64];
        std::snprintf(out, sizeof out, "111 %04lld%02lld%02lld%02lld%02lld%02lld", y, m, d, secs / 3600, secs / 60 % 60,
                      secs % 60);
        send(out);
    }

    void authinfo(const Command& c) {
        if (c.args.size() < 2) return send("501 Syntax: AUTHINFO USER name | AUTHINFO PASS password");
        const std::string sub = ascii::to_upper(c.args[0]);
        if (sub != "USER" && sub != "PASS") return send("501 Only AUTHINFO USER and PASS");
        if (authed_) return send("502 Already authenticated");
        if (!conn_.loopback) return send("483 Encryption required: AUTHINFO only over a local connection");
        if (!can_post()) return send("502 No NewsPassword is set on this board");
        if (sub == "USER") {
            // The name is kept without being judged, so the reply is the same for a right and a
            // wrong one; both are tested together at PASS.
            user_ = c.tail;
            have_user_ = true;
            return send("381 Password required");
        }
        if (!have_user_) return send("482 AUTHINFO USER first");
        // Each USER is good for one PASS, so after a refusal the client has to start again with
        // USER.
        have_user_ = false;
        const bool name_ok = ascii::equal_nocase(user_, cfg_.sysop_name) && !cfg_.sysop_name.empty();
        // The hash is made even for a wrong name, so the answer's time tells nothing.
        const std::string h = platform::crypt_phrase(c.tail, cfg_.news_password);
        if (name_ok && !h.empty() && platform::equal_secrets(h, cfg_.news_password)) {
            authed_ = true;
            log_fmt(LOG_NORMAL, "%s: %s logged in", conn_.peer.c_str(), cfg_.sysop_name.c_str());
            return send("281 Authentication accepted");
        }
        log_fmt(LOG_ERROR, "%s: AUTHINFO refused", conn_.peer.c_str());
        if (++auth_failures >= kMaxAuthFailures) {
            send("481 Authentication failed; too many attempts, closing");
            done_ = true;
            return;
        }
        // The wait comes before the refusal is sent and holds up this session, which slows down
        // repeated guesses.
        platform::wait_one_second();
        send("481 Authentication failed");
    }

    void list(const Command& c) {
        const std::string what = c.args.empty() ? "ACTIVE" : ascii::to_upper(c.args[0]);
        const std::string pattern = c.args.size() >= 2 ? c.args[1] : "*";
        if (c.args.size() > 2) return send("501 Syntax: LIST [keyword [wildmat]]");
        if (what == "OVERVIEW.FMT") {
            send("215 Order of fields in overview database");
            // RFC 3977 fixes these seven fields and their order. They describe the lines that OVER
            // sends, so the two have to agree.
            for (const char* f : {"Subject:", "From:", "Date:", "Message-ID:", "References:", ":bytes", ":lines"})
                send(f);
            return send(".");
        }
        if (what == "HEADERS") {
            send("215 Headers supported");
            // A lone ':' tells the client that HDR takes any header field, not just those in a
            // list.
            send(":");
            return send(".");
        }
        if (what != "ACTIVE" && what != "NEWSGROUPS") return send("501 Unknown LIST keyword");
        send(what == "ACTIVE" ? "215 List of newsgroups follows" : "215 Descriptions follow");
        for (const Group& g : cfg_.groups) {
            if (!visible(g) || !wildmat(pattern, g.name)) continue;
            if (what == "NEWSGROUPS") {
                send(g.name + "\t" + (g.netmail ? std::string("Netmail of the board") : "FidoNet echo " + g.tag));
                continue;
            }
            // A reader of its own for each area, so listing does not disturb the selected group in
            // reader_.
            AreaReader r;
            // An empty or unreadable area keeps low 1 and high 0; a high mark below the low one is
            // how NNTP shows an empty group. Note that this line gives high before low, while the
            // 211 answer of GROUP gives low first.
            std::uint32_t low = 1, high = 0;
            MessageHeader h;
            if (r.open(cfg_.msg_base_path, g.number) && r.records() > 0 && r.header_at(0, &h)) {
                low = h.msg_number;
                if (r.header_at(r.records() - 1, &h)) high = h.msg_number;
            }
            send(g.name + " " + std::to_string(high) + " " + std::to_string(low) + (can_post() ? " y" : " n"));
        }
        send(".");
    }

    // Serves GROUP and LISTGROUP. An unknown name or a bad range is answered before the selection
    // is touched, so the client keeps its old group and article.
    void group(const std::string& name, bool listing, const std::string& range) {
        const Group* g = group_by_name(name);
        if (g == nullptr) return send("411 No such newsgroup");
        std::uint32_t lo = 0, hi = 0xFFFFFFFFu;
        if (!range.empty() && !parse_range(range, &lo, &hi)) return send("501 Bad range");
        if (!reader_.open(cfg_.msg_base_path, g->number)) return send("411 The area cannot be read");
        current_ = g;
        // Zero means no current article, which is what an empty group leaves behind. Otherwise the
        // pointer goes to the first record, even if that one is marked deleted.
        article_ = 0;
        MessageHeader first, last;
        std::uint32_t low = 1, high = 0;
        if (reader_.records() > 0 && reader_.header_at(0, &first) && reader_.header_at(reader_.records() - 1, &last)) {
            low = first.msg_number;
            high = last.msg_number;
            article_ = low;
        }
        // The count is that of all records, deleted ones included, so it can exceed the number of
        // articles that LISTGROUP shows. With 120 records numbered 5 to 130 the line reads "211
        // 120 5 130" and the group name.
        const std::string status = "211 " + std::to_string(reader_.records()) + " " + std::to_string(low) + " " +
                                   std::to_string(high) + " " + g->name;
        if (!listing) return send(status);
        send(status + " list follows");
        MessageHeader h;
        for (std::uint64_t i = reader_.lower_bound(lo); i < reader_.records() && reader_.header_at(i, &h); ++i) {
            // Stopping at the first number above hi relies on the records being in ascending order
            // of message number.
            if (h.msg_number > hi) break;
            if (shown(h)) send(std::to_string(h.msg_number));
        }
        send(".");
    }

    void article(const Command& c) {
        const std::string& v = c.verb;
        if (c.args.size() > 1) return send("501 Syntax: " + v + " [number|<message-id>]");
        const Group* g = current_;
        AreaReader* r = &reader_;
        // Owns the reader that r points to after a search by id, so it has to live as long as r is
        // used.
        std::unique_ptr<AreaReader> other;
        MessageHeader h;
        std::uint32_t shown_number = 0;
        // A search by Message-ID needs no selected group and leaves article_ alone; only the form
        // with a number moves the pointer.
        if (!c.args.empty() && c.args[0][0] == '<') {
            if (!find_by_id(c.args[0], &g, &other, &h)) return send("430 No article with that message-id");
            r = other.get();
            // By id the number is given only within the selected group.
            shown_number = g == current_ ? h.msg_number : 0;
        } else {
            if (current_ == nullptr) return send("412 No newsgroup selected");
            std::uint32_t n = article_;
            if (!c.args.empty()) {
                std::uint32_t lo = 0, hi = 0;
                // The range parser is reused for a single number, so a real range such as 5-9 is
                // refused because its ends differ.
                if (!parse_range(c.args[0], &lo, &hi) || lo != hi) return send("501 Bad article number");
                n = lo;
            }
            if (n == 0) return send("420 Current article number is invalid");
            if (!reader_.find(n, &h) || !shown(h))
                return send(c.args.empty() ? "420 Current article number is invalid"
                                           : "423 No article with that number");
            // Set only once the message is known to exist and to be shown, so a failed request
            // leaves the current article as it was.
            article_ = n;
            shown_number = n;
        }
        ArticleSource a;
        // STAT sends no more than the number and the id, and the id does not depend on the text,
        // so the text is not read.
        if (!build(*g, *r, h, &a, v != "STAT")) return send("403 The article cannot be read");
        const std::string status = std::to_string(shown_number) + " " + a.message_id;
        if (v == "STAT") return send("223 " + status);
        if (v == "ARTICLE") {
            send("220 " + status + " article");
            send_raw(stuffed_head(article_head(a)));
            // The empty line that divides the headers from the body.
            send("");
            send_raw(article_body(a, true));
        } else if (v == "HEAD") {
            send("221 " + status + " head");
            send_raw(stuffed_head(article_head(a)));
        } else {
            send("222 " + status + " body");
            send_raw(article_body(a, true));
        }
        send(".");
    }

    static std::string stuffed_head(const std::string& head) { return head; }  // header lines never start with '.'

    // Moves to the nearest article that is not deleted, in either direction. article_ changes only
    // when one is found, so at the end of the group the client stays where it was.
    void step(bool forward) {
        if (current_ == nullptr) return send("412 No newsgroup selected");
        if (article_ == 0) return send("420 Current article number is invalid");
        std::uint64_t i = reader_.lower_bound(article_);
        MessageHeader h;
        for (;;) {
            if (forward) {
                ++i;
                if (i >= reader_.records()) return send("421 No next article in this group");
            } else {
                // The index is unsigned, so this test must come before the decrement; below zero
                // it would wrap to a huge value.
                if (i == 0) return send("422 No previous article in this group");
                --i;
            }
            if (!reader_.header_at(i, &h)) return send("421 No next article in this group");
            if (shown(h)) break;
        }
        article_ = h.msg_number;
        send("223 " + std::to_string(h.msg_number) + " " + id_of(*current_, reader_, h) + " retrieved");
    }

    // The articles of an OVER/HDR argument: the current one, a range, or one id.
    template <typename Each>
    bool for_articles(const Command& c, std::size_t arg, const char* ok, Each each) {
        if (c.args.size() > arg && c.args[arg][0] == '<') {
            const Group* g = nullptr;
            std::unique_ptr<AreaReader> r;
            MessageHeader h;
            if (!find_by_id(c.args[arg], &g, &r, &h)) {
                send("430 No article with that message-id");
                return false;
            }
            send(ok);
            each(*g, *r, h, g == current_ ? h.msg_number : 0);
            return true;
        }
        if (current_ == nullptr) {
            send("412 No newsgroup selected");
            return false;
        }
        std::uint32_t lo = article_, hi = article_;
        if (c.args.size() > arg) {
            if (!parse_range(c.args[arg], &lo, &hi)) {
                send("501 Bad range");
                return false;
            }
        } else if (article_ == 0) {
            send("420 Current article number is invalid");
            return false;
        }
        bool any = false;
        MessageHeader h;
        for (std::uint64_t i = reader_.lower_bound(lo); i < reader_.records() && reader_.header_at(i, &h); ++i) {
            if (h.msg_number > hi) break;
            if (!shown(h)) continue;
            // The success line waits for the first article to show, because a 423 could not be
            // sent after it. A range that holds deleted messages alone thus ends in the error
            // below.
            if (!any) send(ok);
            any = true;
            each(*current_, reader_, h, h.msg_number);
        }
        if (!any) {
            send(c.args.size() > arg ? "423 No articles in that range" : "420 Current article number is invalid");
            return false;
        }
        return true;
    }

    void over(const Command& c) {
        if (c.args.size() > 1) return send("501 Syntax: OVER [range|<message-id>]");
        if (for_articles(c, 0, "224 Overview information follows",
                         [&](const Group& g, AreaReader& r, const MessageHeader& h, std::uint32_t n) {
                             ArticleSource a;
                             // The 224 line has already been sent, so an article whose text cannot
                             // be read is left out of the list instead of raising an error.
                             if (!build(g, r, h, &a)) return;
                             std::string line = overview_line(a);
                             // The overview line starts with the message's own number, which means
                             // nothing outside its group. Everything before the first tab is
                             // replaced: "57", tab, subject becomes "0", tab, subject.
                             if (n == 0) line = "0" + line.substr(line.find('\t'));
                             send(line);
                         }))
            send(".");
    }

    void hdr(const Command& c) {
        if (c.args.empty() || c.args.size() > 2) return send("501 Syntax: HDR field [range|<message-id>]");
        const std::string field = c.args[0];
        // The text is loaded only for fields that depend on it. Besides the sizes this includes
        // From, because build() may have to take the sender's address from the body.
        const bool needs_text = ascii::equal_nocase(field, ":bytes") || ascii::equal_nocase(field, ":lines") ||
                                ascii::equal_nocase(field, "Lines") || ascii::equal_nocase(field, "From");
        if (for_articles(c, 1, "225 Headers follow",
                         [&](const Group& g, AreaReader& r, const MessageHeader& h, std::uint32_t n) {
                             ArticleSource a;
                             if (!build(g, r, h, &a, needs_text)) return;
                             std::string value = header_value(a, field);
                             // Each article must take exactly one line of the answer; a line break
                             // inside a value would look like another entry or the end of the
                             // list.
                             for (char& ch : value)
                                 if (ch == '\t' || ch == '\r' || ch == '\n') ch = ' ';
                             send(std::to_string(n) + " " + value);
                         }))
            send(".");
    }

    // The areas keep no creation time: every group is as old as the board,
    // and a newsreader learns of a new one from LIST.
    void newgroups(const Command& c) {
        auto digits = [](const std::string& t, std::size_t a, std::size_t b) {
            if (t.size() < a || t.size() > b) return false;
            for (char ch : t)
                if (ch < '0' || ch > '9') return false;
            return true;
        };
        // The date may have 6 digits (yymmdd) or 8 (yyyymmdd), which is why 7 is ruled out
        // separately. Only the form is checked: the values do not affect the answer.
        if (c.args.size() < 2 || c.args.size() > 3 || !digits(c.args[0], 6, 8) || c.args[0].size() == 7 ||
            !digits(c.args[1], 6, 6) || (c.args.size() == 3 && c.args[2] != "GMT"))
            return send("501 Syntax: NEWGROUPS yymmdd hhmmss [GMT]");
        send("231 List of new newsgroups follows");
        send(".");
    }

    void post() {
        if (!authed_) return send(can_post() ? "480 Authentication required" : "440 Posting not permitted");
        send("340 Send article to be posted; end with <CR-LF>.<CR-LF>");
        // The client holds back the article until it sees the 340, so the buffer has to be sent
        // before reading begins.
        flush();
        std::string text, line;
        bool too_big = false;
        // Reads up to the closing "." even when the article is already too large. Stopping early
        // would leave the rest of the text in the stream, where run() would take it for commands.
        // If the connection closes first, nothing is stored.
        for (;;) {
            const LineReader::Got g = in_.next(&line, 4096);
            if (g == LineReader::Got::closed) {
                done_ = true;
                return;
            }
            if (g == LineReader::Got::line && line == ".") break;
            if (g == LineReader::Got::too_long) {
                too_big = true;
                continue;
            }
            // Undoes the dot-stuffing of the sender: ".." becomes ".". The test for the closing
            // "." has to come first, on the line as received.
            if (!line.empty() && line[0] == '.') line.erase(0, 1);
            // The 2 counts the CR-LF added below. With a limit of 100 and 90 octets held, a line
            // of 8 still fits and one of 9 does not. Once set, too_big stays set and text stops
            // growing.
            if (text.size() + line.size() + 2 > limits_.max_article) too_big = true;
            if (!too_big) {
                text += line;
                text += "\r\n";
            }
        }
        if (too_big)
            return send("441 Article too large (lines up to 4096 octets, " + std::to_string(limits_.max_article) +
                        " octets in all)");
        Post p;
        std::string why;
        if (!parse_post(text, cfg_.sysop_name, &p, &why)) return send("441 " + why);
        const Group* g = group_by_name(p.newsgroup);
        if (g == nullptr) return send("441 No such newsgroup: " + p.newsgroup);
        std::uint32_t reply_to = 0;
        if (!p.references.empty()) {
            const Group* rg = nullptr;
            std::unique_ptr<AreaReader> r;
            MessageHeader h;
            // The reply link is a message number within one area, so a parent in another group
            // cannot be used. In that case, or if it is not found, the article is posted without a
            // link.
            if (find_by_id(p.references, &rg, &r, &h) && rg == g) reply_to = h.msg_number;
        }
        if (g->netmail && !p.has_address && reply_to != 0) answer_to_sender(*g, reply_to, &p);
        StoreResult res = store_post(cfg_, *g, p, reply_to, limits_.lock_wait_seconds, &why);
        // Number 0 means that nothing was stored, and why then holds the reason for the client.
        if (res.number == 0) return send("441 " + why);
        log_fmt(LOG_NORMAL, "%s: message #%u posted in %s", conn_.peer.c_str(), res.number, g->tag.c_str());
        send("240 Article received as #" + std::to_string(res.number) + " in " + g->tag);
    }

    // A newsreader's answer to a netmail names no FTN address: it goes to the
    // sender of the message it answers, when that came from elsewhere.
    void answer_to_sender(const Group& g, std::uint32_t reply_to, Post* p) {
        AreaReader r;
        MessageHeader parent;
        ArticleSource a;
        if (!r.open(cfg_.msg_base_path, g.number) || !r.find(reply_to, &parent) || !build(g, r, parent, &a)) return;
        if (parent.export_flag != 'N' && parent.export_flag != 'n') return;
        // No address to send to, or the board's own: neither gives the answer a destination
        // elsewhere.
        if (a.sender.zone == 0 || a.sender == cfg_.bbs_address) return;
        // A name given by the poster is kept; only a missing one is taken from the parent, with
        // its colons removed.
        if (p->to_name.empty()) {
            p->to_name = field_text(parent.from_len, parent.from_name.data(), parent.from_name.size());
            p->to_name.erase(std::remove(p->to_name.begin(), p->to_name.end(), ':'), p->to_name.end());
        }
        p->address = a.sender;
        p->has_address = true;
    }

    const Config& cfg_;
    const Connection& conn_;
    const Limits& limits_;
    LineReader in_;
    std::string out_;
    // done_ ends the loop in run() after the current command; dead_ also stops further writing, so
    // the last flush() there does not try a broken connection again.
    bool done_ = false, dead_ = false;
    bool authed_ = false, have_user_ = false;
    int auth_failures = 0;
    std::string user_;
    // Null until GROUP or LISTGROUP succeeds. It points into cfg_.groups, so that list must not
    // change while the session runs.
    const Group* current_ = nullptr;
    AreaReader reader_;
    // Number of the current article in the area open in reader_, not an index; 0 means none.
    std::uint32_t article_ = 0;
};

}  // namespace

// Blocks until the client quits, goes idle too long, fails to log in too often or loses the
// connection. The arguments are used by reference throughout, and neither descriptor is closed
// here.
void run_session(const Config& cfg, const Connection& c, const Limits& limits) {
    Session s(cfg, c, limits);
    s.run();
}

}  // namespace nntp
