#include "common/msgid_store.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/types.h>

#include "common/link_record.h"
#include "common/log.h"
#include "common/tracked.h"
#include "platform/platform.h"

namespace {

constexpr std::size_t kTailLook = 2048;  // bytes read back to find the last line end

enum class TextLine { line, end, error };

// Reads from pos up to and past the next LF (the bytes before it appended to
// *line when given). The store ends at `length` bytes: a read that fails, or
// comes up short before there, is an error (errno set), never its end.
TextLine through_line_end(std::FILE* f, std::uint64_t length, std::uint64_t& pos, std::string* line) {
    char buf[128];  // a few lines: a search reads one or two
    for (;;) {
        const platform::ReadResult r = platform::read_at(f, pos, buf, sizeof buf);
        if (r.failed()) return TextLine::error;
        const void* lf = std::memchr(buf, '\n', r.got);
        const std::size_t take = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - buf) : r.got;
        if (line) line->append(buf, take);
        pos += take;
        if (lf) {
            ++pos;
            return TextLine::line;
        }
        if (!r.whole()) {
            if (pos >= length) return TextLine::end;
            errno = EIO;
            return TextLine::error;
        }
    }
}

// One line of the store from byte `at`: when `at` is not 0, from the first
// line that starts after at - 1 (so `at` itself when a line starts there).
// end at the end of the store (or at a last line without its LF).
TextLine read_text_line(std::FILE* f, std::uint64_t length, std::uint64_t at, std::uint64_t& next, MidEntry& entry) {
    std::uint64_t pos = at > 0 ? at - 1 : 0;
    if (at > 0) {
        const TextLine skipped = through_line_end(f, length, pos, nullptr);
        if (skipped != TextLine::line) return skipped;
    }
    std::string line;
    const TextLine got = through_line_end(f, length, pos, &line);
    if (got != TextLine::line) return got;
    next = pos;
    entry = decode_mid_line(line);
    return TextLine::line;
}

// Appends the entries to the open store f behind its last whole line (a
// torn last line, a crash in an append, is written over), then closes it.
// false when that failed.
bool append_to(std::FILE* f, const std::vector<MidEntry>& entries) {
    const std::uint64_t length = file_length(f);
    const std::uint64_t look = std::min<std::uint64_t>(length, kTailLook);
    std::vector<char> tail(static_cast<std::size_t>(look));
    bool ok = fseeko(f, static_cast<off_t>(length - look), SEEK_SET) == 0 &&
              platform::read_stream(f, tail.data(), tail.size()).whole();
    std::uint64_t at = length - look;
    for (std::size_t i = tail.size(); i > 0; --i)
        if (tail[i - 1] == '\n') {
            at = length - look + i;
            break;
        }
    ok = ok && fseeko(f, static_cast<off_t>(at), SEEK_SET) == 0;
    std::string buf;
    for (const MidEntry& e : entries) encode_mid_entry(e, buf);
    ok = ok && tracked_write(f, buf.data(), buf.size());
    return sync_and_close(f, false) && ok;
}

}  // namespace

void encode_mid_entry(const MidEntry& e, std::string& out) {
    out += std::to_string(e.number);
    out += ' ';
    out += e.text;
    out += "\r\n";
}

MidEntry decode_mid_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t i = 0;
    std::uint64_t v = 0;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9')
        v = std::min<std::uint64_t>(v * 10 + static_cast<std::uint64_t>(line[i++] - '0'), 0xFFFFFFFFull);
    MidEntry e;
    e.number = (i > 0 && i < line.size() && line[i] == ' ') ? static_cast<std::uint32_t>(v) : 0;
    if (e.number) e.text = std::string(line.substr(i + 1));
    return e;
}

std::string mid_file_name(const std::string& base_path, std::int16_t area) {
    return link_area_file_name(base_path, area, ".MID");
}

namespace {

// The serial of a MSGID text: eight upper-case hex digits, digit i of them.
char serial_digit(std::uint32_t serial, std::size_t i) { return "0123456789ABCDEF"[(serial >> (28 - 4 * i)) & 0xF]; }

}  // namespace

std::string msgid_text_of(const NetAddress& o, std::uint32_t serial) {
    // "zone:net/node[.point] SERIAL", asked for every imported message:
    // built without the formatter.
    std::string out;
    out.reserve(32);
    append_address(out, o);
    out.push_back(' ');
    for (std::size_t i = 0; i < 8; ++i) out.push_back(serial_digit(serial, i));
    return out;
}

bool is_msgid_text_of(std::string_view t, const NetAddress& o, std::uint32_t serial) {
    // Asked for every imported message: no string is made of the serial, nor
    // of the address beyond a string's own room.
    if (t.size() < 9 || t[t.size() - 9] != ' ') return false;
    for (std::size_t i = 0; i < 8; ++i)
        if (t[t.size() - 8 + i] != serial_digit(serial, i)) return false;
    std::string address;
    append_address(address, o);
    return t.substr(0, t.size() - 9) == address;
}

void append_mid_entries(const std::string& base_path, std::int16_t area, const std::vector<MidEntry>& entries) {
    if (entries.empty()) return;
    std::string name = mid_file_name(base_path, area);
    // Asked once whether it is there (each lookup of a name that is not there
    // reads the whole directory); one that is there is never written anew.
    std::FILE* f = open_tracked(name, platform::file_exists(name) ? "rb+" : "wb");
    if (!f || !append_to(f, entries))
        log_fmt(LOG_ERROR, "%s cannot be written: REPLY lines to %u message(s) give the MSGID in its usual form.",
                name.c_str(), static_cast<unsigned>(entries.size()));
}

MidLookup::MidLookup(std::string name) : name_(std::move(name)) {}

MidLookup::~MidLookup() {
    if (f_) close_tracked(f_);
}

std::string MidLookup::text_for(std::uint32_t n, std::uint32_t serial) {
    if (n == 0) return {};
    if (!tried_) {
        tried_ = true;
        std::string name = name_;
        f_ = open_tracked(name, "rb");
        if (f_) length_ = file_length(f_);
    }
    if (!f_) return {};
    // Lines come in ascending numbers: a binary search over the file's bytes
    // for the first line of number n or above. Every line starting before
    // lo has a lower number; every line starting at hi or after, not.
    std::uint64_t lo = 0, hi = length_, next = 0;
    MidEntry entry;
    // A store that cannot be read counts as a damaged one: the record's own
    // form stands, for the rest of the area too.
    auto unreadable = [&]() {
        log_link_read_failure(name_, "REPLY lines of the area take the link records' form.");
        close_tracked(f_);
        f_ = nullptr;
        return std::string();
    };
    while (lo < hi) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        const TextLine got = read_text_line(f_, length_, mid, next, entry);
        if (got == TextLine::error) return unreadable();
        if (got == TextLine::end || entry.number >= n)
            hi = mid;
        else
            lo = next;
    }
    // The last line of that number counts (a message imported again after
    // the message base lost it gets its number once more).
    std::string text;
    for (std::uint64_t at = lo;; at = next) {
        const TextLine got = read_text_line(f_, length_, at, next, entry);
        if (got == TextLine::error) return unreadable();
        if (got == TextLine::end || entry.number != n) break;
        text = entry.text;
    }
    // A text of another message that once had this number (a message base
    // cut back and filled again) does not stand for this one.
    const std::size_t blank = text.find_last_of(' ');
    if (blank == std::string::npos) return {};
    // A damaged store must not end the REPLY line early or cut the packed
    // text (a NUL ends it): such a text is none.
    if (text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) return {};
    char* end = nullptr;
    const unsigned long v = std::strtoul(text.c_str() + blank + 1, &end, 16);
    if (end == text.c_str() + blank + 1 || v != serial) return {};
    return text;
}
