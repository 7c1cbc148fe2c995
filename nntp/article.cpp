// A message of the base as a news article: head, body, overview line.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/ascii.h"
#include "nntp/nntp.h"

namespace nntp {

namespace {

// Turns a stored message into a news article and reads Message-IDs back into what they name.
// article_head() and article_body() build the two halves, with body_lines() splitting the text
// blocks and cp437_to_utf8() converting the characters; header_value() and overview_line() give
// the same values singly or joined by tabs. The Message-ID builders and parse_message_id() must
// agree on two forms: an origin address with a serial under the first domain, or an area and
// message number at the board's own address under the second. Nothing is kept between calls.
constexpr const char* kMsgidDomain = "fidonet";
constexpr const char* kLocalDomain = "velto";

// Each three bytes make 24 bits, written as four characters of 6 bits; "=" stands for the bytes
// missing at the end. "A" (0x41) gives v = 0x410000, the indexes 16 and 16, and so "QQ==".
std::string base64(std::string_view s) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < s.size(); i += 3) {
        std::uint32_t v = static_cast<unsigned char>(s[i]) << 16;
        if (i + 1 < s.size()) v |= static_cast<unsigned char>(s[i + 1]) << 8;
        if (i + 2 < s.size()) v |= static_cast<unsigned char>(s[i + 2]);
        out.push_back(t[(v >> 18) & 63]);
        out.push_back(t[(v >> 12) & 63]);
        out.push_back(i + 1 < s.size() ? t[(v >> 6) & 63] : '=');
        out.push_back(i + 2 < s.size() ? t[v & 63] : '=');
    }
    return out;
}

// Tabs do not count as plain, which is why header_text() turns them into spaces before asking.
bool is_plain_ascii(std::string_view s) {
    for (char c : s) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x80 || b < 0x20 || b == 0x7F) return false;
    }
    return true;
}

// Control bytes (a 0x01 the budget left, NULs) have no place in an article.
std::string printable(std::string_view bytes) {
    std::string s;
    s.reserve(bytes.size());
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 || b == '\t') s.push_back(c);
    }
    return s;
}

// A header's text from code-page bytes: plain when it is ASCII, else UTF-8
// encoded words (RFC 2047) of at most 45 octets each, split between characters.
std::string header_text(std::string_view bytes) {
    // This also drops CR and LF, so a stored field cannot break out of its header line.
    std::string p = printable(bytes);
    for (char& c : p)
        if (c == '\t') c = ' ';
    if (is_plain_ascii(p)) return p;
    const std::string u = cp437_to_utf8(p);
    std::string out;
    std::size_t i = 0;
    while (i < u.size()) {
        // 45 octets become 60 base64 characters, 72 with the 12 around them, within the 75 that
        // RFC 2047 allows. If the byte at j continues a character, j steps back to its start: a
        // three-byte character beginning at offset 44 moves j from 45 to 44 and goes whole into
        // the next word.
        std::size_t j = std::min(u.size(), i + 45);
        while (j < u.size() && j > i && (static_cast<unsigned char>(u[j]) & 0xC0) == 0x80) --j;
        // Readers drop the space between two neighbouring encoded words, so it does not show up in
        // the text.
        if (!out.empty()) out += ' ';
        out += "=?UTF-8?B?" + base64(std::string_view(u).substr(i, j - i)) + "?=";
        i = j;
    }
    return out;
}

std::string from_header(const MessageHeader& h, const NetAddress& sender) {
    const std::string name = field_text(h.from_len, h.from_name.data(), h.from_name.size());
    std::string local;
    for (char c : name) {
        const auto b = static_cast<unsigned char>(c);
        const bool keep =
            (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || c == '.' || c == '-';
        local.push_back(keep ? c : '_');
    }
    while (!local.empty() && local.back() == '.') local.pop_back();
    while (!local.empty() && local.front() == '.') local.erase(local.begin());
    if (local.empty()) local = "sysop";
    char domain[64];
    if (sender.point != 0)
        std::snprintf(domain, sizeof domain, "p%d.f%d.n%d.z%d.%s", sender.point, sender.node, sender.net, sender.zone,
                      kMsgidDomain);
    else
        std::snprintf(domain, sizeof domain, "f%d.n%d.z%d.%s", sender.node, sender.net, sender.zone, kMsgidDomain);
    std::string display = header_text(name);
    // A plain name with specials is quoted; encoded words stand as they are.
    if (display.find("=?") != 0 && display.find_first_of("()<>[]:;@\\,.\"") != std::string::npos) {
        std::string q = "\"";
        for (char c : display) {
            // Inside a quoted name, a quote or backslash must itself be escaped or it would end
            // the quoting early.
            if (c == '"' || c == '\\') q += '\\';
            q += c;
        }
        display = q + "\"";
    }
    std::string addr = "<" + local + "@" + domain + ">";
    return display.empty() ? addr : display + " " + addr;
}

// Reads one or two digits at p, which must have two readable bytes: "07" and "7-" both give 7,
// while " 7" gives dflt because the first byte is no digit.
int scan_two(const std::uint8_t* p, int dflt) {
    if (p[0] >= '0' && p[0] <= '9' && p[1] >= '0' && p[1] <= '9') return (p[0] - '0') * 10 + (p[1] - '0');
    if (p[0] >= '0' && p[0] <= '9') return p[0] - '0';
    return dflt;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long days_from_civil(int y, int m, int d) {
    // Years are counted from March, so that the leap day comes last; January and February belong
    // to the year before.
    y -= m <= 2;
    const long era = (y >= 0 ? y : y - 399) / 400;
    const long yoe = y - era * 400;
    // For 1970-01-01 the year is 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080
    // is 719468, so the result is 0.
    const long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Tabs separate the fields of an overview line and a line break ends it, so neither may occur
// inside a value.
std::string clean_field(std::string s) {
    for (char& c : s)
        if (c == '\t' || c == '\r' || c == '\n') c = ' ';
    return s;
}

}  // namespace

std::vector<std::string> body_lines(const MessageHeader& h, const std::vector<std::string>& blocks) {
    std::vector<std::string> lines;
    if (h.first_block == 0 || std::uint64_t{h.last_block} + 1 <= h.first_block) return lines;
    // The exporter's budget: one per block read and one per 0x01 taken as a
    // line break; a 0x01 past it is no break.
    std::int64_t budget = std::min<std::int64_t>(std::int64_t{h.last_block} - h.first_block, 0x7FFFFFFF);
    // Blocks 5 to 7 start with a budget of 2. If block 5 holds one 0x01, the block and the break
    // use both, block 6 takes the budget to -1, and block 7 is left out. Without any 0x01 all
    // three blocks are taken.
    for (std::size_t k = 0; k < blocks.size() && budget >= 0; ++k) {
        --budget;
        const std::string& b = blocks[k];
        std::size_t start = 0;
        for (std::size_t p = b.find('\x01'); p != std::string::npos && budget >= 0; p = b.find('\x01', p + 1)) {
            lines.push_back(b.substr(start, p - start));
            start = p + 1;
            --budget;
            if (budget == 0) break;
        }
        // The rest of the block is a line too, even when empty, so a block ending in 0x01 gives an
        // empty last line.
        lines.push_back(b.substr(start));
    }
    return lines;
}

// Searches from the end, so the last Origin line decides. If that one has no readable address the
// answer is false, and earlier ones are not tried.
bool origin_address(const std::vector<std::string>& lines, NetAddress* out) {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (it->rfind(" * Origin:", 0) != 0) continue;
        // The address is in the last parentheses; the text before it may hold others.
        const std::size_t open = it->rfind('(');
        if (open == std::string::npos) return false;
        std::string inner = it->substr(open + 1);
        // Cuts at the closing parenthesis or at a domain: "2:280/1.3@fidonet)" leaves "2:280/1.3".
        inner = inner.substr(0, inner.find_first_of(")@"));
        NetAddress a;
        if (parse_address(inner.c_str(), a) == 0) return false;
        *out = a;
        return true;
    }
    return false;
}

// The serial is written as eight lower-case hex digits, as in <2.280.1.0.0000abcd@fidonet>, the
// only spelling parse_message_id() takes back.
std::string message_id_for_msgid(const NetAddress& o, std::uint32_t serial) {
    char t[96];
    std::snprintf(t, sizeof t, "<%d.%d.%d.%d.%08x@%s>", o.zone, o.net, o.node, o.point, serial, kMsgidDomain);
    return t;
}

std::string message_id_local(std::int16_t area, std::uint32_t number, const NetAddress& b) {
    char t[96];
    std::snprintf(t, sizeof t, "<%d.%u@%d.%d.%d.%d.%s>", area, number, b.zone, b.net, b.node, b.point, kLocalDomain);
    return t;
}

namespace {

// Whole decimal numbers separated by dots, each fitting a signed 16-bit field
// unless wide; false for anything else.
bool split_numbers(std::string_view s, std::vector<long long>* out, std::size_t want) {
    // Only the form and the count of the numbers are checked here; their ranges are left to the
    // callers.
    out->clear();
    std::size_t i = 0;
    while (i <= s.size()) {
        std::size_t j = s.find('.', i);
        if (j == std::string_view::npos) j = s.size();
        std::string_view part = s.substr(i, j - i);
        bool neg = !part.empty() && part[0] == '-';
        if (neg) part.remove_prefix(1);
        // Ten digits are enough for the largest 32-bit number and cannot overflow v. An empty
        // part, as after a trailing dot, is refused.
        if (part.empty() || part.size() > 10) return false;
        long long v = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        out->push_back(neg ? -v : v);
        i = j + 1;
        if (j == s.size()) break;
    }
    return out->size() == want;
}

bool fits16(long long v) { return v >= -32768 && v <= 32767; }

}  // namespace

// Accepts just the two forms built above and refuses other spellings. out may have been written to
// even when the result is false.
bool parse_message_id(std::string_view id, const NetAddress& board, ParsedId* out) {
    // The length test comes first, since front() and back() need a character to look at; 250
    // octets is the NNTP limit.
    if (id.size() < 3 || id.size() > 250 || id.front() != '<' || id.back() != '>') return false;
    id = id.substr(1, id.size() - 2);
    const std::size_t at = id.find('@');
    if (at == std::string_view::npos) return false;
    const std::string_view left = id.substr(0, at), right = id.substr(at + 1);
    std::vector<long long> n;
    *out = ParsedId{};
    if (right == kMsgidDomain) {
        // The last dot parts the four address numbers from the serial.
        const std::size_t dot = left.rfind('.');
        if (dot == std::string_view::npos || !split_numbers(left.substr(0, dot), &n, 4)) return false;
        const std::string_view hex = left.substr(dot + 1);
        if (hex.size() != 8) return false;
        std::uint32_t serial = 0;
        for (char c : hex) {
            const int v = ascii::hex_value(c);
            // Upper-case digits are refused, so a message does not answer to a second spelling of
            // its ID.
            if (v < 0 || (c >= 'A' && c <= 'F')) return false;
            serial = serial << 4 | static_cast<std::uint32_t>(v);
        }
        for (long long v : n)
            if (!fits16(v)) return false;
        out->msgid = true;
        out->origin = NetAddress{static_cast<std::int16_t>(n[0]), static_cast<std::int16_t>(n[1]),
                                 static_cast<std::int16_t>(n[2]), static_cast<std::int16_t>(n[3])};
        out->serial = serial;
        return serial != 0;
    }
    const std::string suffix = std::string(".") + kLocalDomain;
    if (right.size() <= suffix.size() || right.substr(right.size() - suffix.size()) != suffix) return false;
    std::vector<long long> b;
    if (!split_numbers(right.substr(0, right.size() - suffix.size()), &b, 4)) return false;
    // The casts can wrap: 65538 becomes 2 and could equal the board's zone. The fits16() tests on
    // the unconverted numbers turn such an ID away.
    if (!(NetAddress{static_cast<std::int16_t>(b[0]), static_cast<std::int16_t>(b[1]), static_cast<std::int16_t>(b[2]),
                     static_cast<std::int16_t>(b[3])} == board) ||
        !fits16(b[0]) || !fits16(b[1]) || !fits16(b[2]) || !fits16(b[3]))
        return false;
    // These bounds make the two casts below exact: the area fits a positive 16-bit value, the
    // number 32 bits.
    if (!split_numbers(left, &n, 2) || n[0] < 1 || n[0] > 32767 || n[1] < 1 || n[1] > 0xFFFFFFFFLL) return false;
    out->area = static_cast<std::int16_t>(n[0]);
    out->number = static_cast<std::uint32_t>(n[1]);
    return true;
}

std::string article_date(const MessageHeader& h) {
    std::uint8_t d[8], t[8];
    for (int i = 0; i < 8; ++i) {
        d[i] = h.date[i] == '/' || h.date[i] == '.' ? '-' : h.date[i];
        t[i] = h.time[i];
    }
    // The date is month, day, year, with the fields at offsets 0, 3 and 6; the time is laid out
    // alike.
    int month = scan_two(d, 1), day = scan_two(d + 3, 1), year = scan_two(d + 6, 1);
    int hour = scan_two(t, 0), minute = scan_two(t + 3, 0), second = scan_two(t + 6, 0);
    // Unreadable digits already have a default, but "00" or "99" would pass, and month - 1 must
    // stay within the twelve names.
    month = std::clamp(month, 1, 12);
    day = std::clamp(day, 1, 31);
    hour = std::clamp(hour, 0, 23);
    minute = std::clamp(minute, 0, 59);
    second = std::clamp(second, 0, 59);
    // Two-digit years: the board was born in the eighties.
    const int full = year < 80 ? 2000 + year : 1900 + year;
    // The list starts with Thursday because day 0, 1970-01-01, was one. 06-15-95 is day 9296,
    // which 7 divides evenly, so it is a Thursday as well.
    static const char* kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
    static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const long days = days_from_civil(full, month, day);
    char out[64];
    // The board keeps local time without its zone: -0000 says so.
    std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d -0000", kDays[((days % 7) + 7) % 7], day,
                  kMonths[month - 1], full, hour, minute, second);
    return out;
}

// Names are compared without regard to case. An unknown name and a field without a value both give
// an empty string.
std::string header_value(const ArticleSource& a, std::string_view name) {
    const MessageHeader& h = a.header;
    if (ascii::equal_nocase(name, "Subject"))
        return header_text(field_text(h.subject_len, h.subject.data(), h.subject.size()));
    if (ascii::equal_nocase(name, "From")) return from_header(h, a.sender);
    if (ascii::equal_nocase(name, "Date")) return article_date(h);
    if (ascii::equal_nocase(name, "Message-ID")) return a.message_id;
    if (ascii::equal_nocase(name, "References")) return a.references;
    if (ascii::equal_nocase(name, "Newsgroups")) return a.group ? a.group->name : std::string();
    if (ascii::equal_nocase(name, "X-FTN-To"))
        return header_text(field_text(h.to_len, h.to_name.data(), h.to_name.size()));
    if (ascii::equal_nocase(name, "X-FTN-MSGID")) return a.msgid_kludge;
    if (ascii::equal_nocase(name, "X-FTN-REPLY")) return a.reply_kludge;
    if (ascii::equal_nocase(name, "Lines")) return std::to_string(body_lines(h, a.blocks).size());
    if (ascii::equal_nocase(name, ":lines")) return std::to_string(body_lines(h, a.blocks).size());
    // The 2 is the empty line between head and body. The body is counted without dot stuffing, so
    // the figure equals the one in overview_line().
    if (ascii::equal_nocase(name, ":bytes"))
        return std::to_string(article_head(a).size() + 2 + article_body(a, false).size());
    return {};
}

// Ends after the last header line; the empty line that must follow is not included.
std::string article_head(const ArticleSource& a) {
    const MessageHeader& h = a.header;
    std::string s;
    // A field with an empty value is left out altogether, which is why Subject is written without
    // this helper.
    auto add = [&](const char* name, const std::string& value) {
        if (!value.empty()) s += std::string(name) + ": " + value + "\r\n";
    };
    add("Path", "velto!not-for-mail");
    add("From", from_header(h, a.sender));
    add("Newsgroups", a.group ? a.group->name : std::string());
    std::string subject = header_text(field_text(h.subject_len, h.subject.data(), h.subject.size()));
    s += "Subject: " + subject + "\r\n";  // may be empty, never missing
    add("Date", article_date(h));
    add("Message-ID", a.message_id);
    add("References", a.references);
    add("X-FTN-To", header_text(field_text(h.to_len, h.to_name.data(), h.to_name.size())));
    if (a.group && !a.group->netmail) add("X-FTN-Area", a.group->tag);
    add("X-FTN-MSGID", a.msgid_kludge);
    add("X-FTN-REPLY", a.reply_kludge);
    if (h.private_flag == 'Y' || h.private_flag == 'y') add("X-FTN-Flags", "PVT");
    // Tells the character set the text has in the base; the article itself goes out as UTF-8.
    add("X-FTN-CHRS", "CP437 2");
    add("MIME-Version", "1.0");
    add("Content-Type", "text/plain; charset=UTF-8");
    add("Content-Transfer-Encoding", "8bit");
    add("Lines", std::to_string(body_lines(h, a.blocks).size()));
    return s;
}

// With stuff set, a leading dot is doubled, because in NNTP a line with a single dot ends the
// text. Lengths are taken with stuff off.
std::string article_body(const ArticleSource& a, bool stuff) {
    std::string s;
    for (const std::string& line : body_lines(a.header, a.blocks)) {
        std::string u = cp437_to_utf8(printable(line));
        if (stuff && !u.empty() && u[0] == '.') s += '.';
        s += u;
        s += "\r\n";
    }
    return s;
}

std::string overview_line(const ArticleSource& a) {
    std::string s = std::to_string(a.header.msg_number);
    const std::string head = article_head(a), body = article_body(a, false);
    // The order is the one newsreaders expect, and an empty value still gets its tab, so the later
    // fields keep their places.
    for (const char* f : {"Subject", "From", "Date", "Message-ID", "References"})
        s += "\t" + clean_field(header_value(a, f));
    s += "\t" + std::to_string(head.size() + 2 + body.size());
    s += "\t" + std::to_string(body_lines(a.header, a.blocks).size());
    return s;
}

}  // namespace nntp
