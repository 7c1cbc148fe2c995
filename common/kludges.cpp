/*
 * Collects the control lines of a message text into one Kludges record and works out from it where
 * the message comes from and goes to. parse_kludges cuts the text into lines and hands each to
 * read_kludge_line, which splits off keyword, argument and last word and updates the record passed
 * along. What a line changes can depend on what earlier lines left there, so lines must be given
 * in text order. destination and origin then lay the collected values over the caller's fallback
 * address.
 */
#include "common/kludges.h"

#include "common/ascii.h"

namespace {

enum class Keyword { other, msgid, reply, intl, topt, fmpt };

// By length first: most control lines (PID, TZUTC, CHRS, REPLYADDR, ...)
// set nothing and are told apart here.
Keyword keyword_of(std::string_view word) {
    using ascii::equal_nocase;
    // The word runs up to a blank, so the colon belongs to these two keywords: "MSGID:" matches
    // with its six characters, "MSGID" alone does not.
    if (word.size() == 6)
        return equal_nocase(word, "MSGID:")   ? Keyword::msgid
               : equal_nocase(word, "REPLY:") ? Keyword::reply
                                              : Keyword::other;
    if (word.size() == 4)
        return equal_nocase(word, "INTL")   ? Keyword::intl
               : equal_nocase(word, "TOPT") ? Keyword::topt
               : equal_nocase(word, "FMPT") ? Keyword::fmpt
                                            : Keyword::other;
    return Keyword::other;
}

bool blank(char c) { return ascii::is_blank(static_cast<unsigned char>(c)); }

// A point: the decimal number after any blanks (0 when there is none), kept
// to 16 bits as the header fields are.
std::int16_t read_point(std::string_view arg) {
    const std::string text(arg);
    const char* p = text.c_str();
    int v = 0;
    if (!ascii::scan_int(p, v)) v = 0;
    // Cut through unsigned so that negative numbers wrap in a defined way: 65537 becomes 1, and
    // 40000 becomes -25536.
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<unsigned>(v) & 0xFFFFu));
}

NetAddress address_of(std::string_view text) {
    NetAddress a;
    (void)parse_address(text, a);
    return a;
}

}  // namespace

NetAddress Kludges::destination(const NetAddress& fallback) const {
    NetAddress a = intl_seen ? intl_to : fallback;
    // Applied after the choice above, so a TOPT point replaces the fallback's point too when there
    // is no INTL.
    if (topt_seen) a.point = topt;
    return a;
}

NetAddress Kludges::origin(const NetAddress& fallback) const {
    NetAddress a = intl_seen ? intl_from : fallback;
    if (fmpt_seen) a.point = fmpt;
    return a;
}

bool read_kludge_serial(std::string_view last_word, std::uint32_t& out) {
    std::uint32_t v = 0;
    bool any = false;
    // Index 0 is the blank that last_word keeps. Digits beyond eight push the first ones out: "
    // 123456789" gives 0x23456789.
    for (std::size_t i = last_word.empty() ? 0 : 1; i < last_word.size(); ++i) {
        const int d = ascii::hex_value(last_word[i]);
        if (d < 0) break;
        v = (v << 4) | static_cast<std::uint32_t>(d);
        any = true;
    }
    if (any) out = v;
    return any;
}

void read_kludge_line(Kludges& k, std::string_view line) {
    if (line.empty() || line[0] != '\x01') return;
    // The keyword (up to a blank), the argument (the next word, ending at a
    // blank or "@"), the last word (from the line's last blank on, blank
    // included; empty without one).
    const std::size_t end = line.size();
    std::size_t p = 1;
    while (p < end && !blank(line[p])) ++p;
    const Keyword keyword = keyword_of(line.substr(1, p - 1));
    if (keyword == Keyword::other) return;
    while (p < end && blank(line[p])) ++p;
    const std::size_t a = p;
    while (p < end && line[p] != '@' && !blank(line[p])) ++p;
    const std::string_view argument = line.substr(a, p - a);
    std::string_view last_word;
    // Searches backwards for the last blank; the ^A at index 0 is never looked at. A line ending
    // in "2:5/1 1a2b" leaves " 1a2b".
    for (std::size_t q = end; q > 1;) {
        if (blank(line[--q])) {
            last_word = line.substr(q);
            break;
        }
    }
    switch (keyword) {
    case Keyword::msgid:
        if (k.msgid_text.empty()) {
            std::size_t t = end;
            while (t > a && blank(line[t - 1])) --t;
            k.msgid_text.assign(line.substr(a, t - a));
        }
        // Zone 0 means no address yet, so a later MSGID can still supply one after a line that
        // gave none.
        if (k.msgid_address.zone == 0) k.msgid_address = address_of(argument);
        (void)read_kludge_serial(last_word, k.msgid_value);
        break;
    case Keyword::reply:
        if (k.reply_address.zone == 0) k.reply_address = address_of(argument);
        (void)read_kludge_serial(last_word, k.reply_value);
        break;
    case Keyword::intl:
        k.intl_seen = true;
        k.intl_to = address_of(argument);
        k.intl_from = address_of(last_word);
        break;
    case Keyword::topt:
        k.topt = read_point(argument);
        k.topt_seen = true;
        break;
    case Keyword::fmpt:
        k.fmpt = read_point(argument);
        k.fmpt_seen = true;
        break;
    case Keyword::other:
        break;
    }
}

Kludges parse_kludges(std::string_view text) {
    Kludges k;
    const std::size_t nul = text.find('\0');
    if (nul != std::string_view::npos) text = text.substr(0, nul);
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t j = i;
        while (j < text.size() && text[j] != '\r' && text[j] != '\n' && text[j] != '\x8D') ++j;
        std::size_t e = j;
        while (e > i && blank(text[e - 1])) --e;
        read_kludge_line(k, text.substr(i, e - i));
        // Steps over one line end only; the LF of a CR LF pair then yields an empty line, which
        // read_kludge_line ignores.
        i = j + 1;
    }
    return k;
}
