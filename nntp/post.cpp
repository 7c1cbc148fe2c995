// A posted article taken apart into what a message of the base holds.
#include <algorithm>

#include "common/address.h"
#include "common/ascii.h"
#include "nntp/nntp.h"

namespace nntp {

namespace {

constexpr std::size_t kWrapColumn = 78;  // as the importer cuts long lines

// name is kept trimmed and in lower case, so lookups compare it directly; value has its folded
// lines joined.
struct HeaderLine {
    std::string name, value;
};

std::string trim(std::string_view s) {
    std::size_t a = 0, b = s.size();
    while (a < b && ascii::is_blank(static_cast<unsigned char>(s[a]))) ++a;
    while (b > a && ascii::is_blank(static_cast<unsigned char>(s[b - 1]))) --b;
    return std::string(s.substr(a, b - a));
}

std::string lower(std::string s) {
    for (char& c : s) c = ascii::lower(c);
    return s;
}

// -1 marks a character outside the alphabet, which includes the '=' padding and line ends.
int b64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Each character adds six bits and a byte is taken out once eight are there. "TQ==" gives 19 and
// 16, so acc is 1232 with 12 bits; shifted right by 4 that is 77, 'M'. The four bits left over are
// dropped.
std::string from_base64(std::string_view s) {
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : s) {
        const int v = b64_value(c);
        if (v < 0) continue;
        // Old bits shifted out at the top do no harm: at most 12 low bits are still needed at any
        // time.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

// Quoted-printable; in_header also takes '_' for a blank (RFC 2047 "Q").
std::string from_qp(std::string_view s, bool in_header) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '_' && in_header) {
            out.push_back(' ');
        } else if (s[i] == '=' && i + 2 < s.size() && ascii::hex_value(s[i + 1]) >= 0 &&
                   ascii::hex_value(s[i + 2]) >= 0) {
            // "=41" becomes 4 * 16 + 1 = 65, 'A'. A '=' without two hex digits behind it is copied
            // as it stands.
            out.push_back(static_cast<char>(ascii::hex_value(s[i + 1]) * 16 + ascii::hex_value(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Text in a charset to UTF-8: UTF-8 and ASCII as they are, Latin-1 widened;
// an unnamed one is UTF-8 when it reads as such.
std::string to_utf8(const std::string& bytes, const std::string& charset) {
    const std::string cs = lower(charset);
    if (cs == "iso-8859-1" || cs == "latin1" || cs == "iso-8859-15" || cs == "windows-1252")
        return latin1_to_utf8(bytes);
    if (cs == "ibm437" || cs == "cp437") return cp437_to_utf8(bytes);
    // Any other name, and an empty one, passes the bytes on unchanged, to be read as UTF-8 by the
    // later conversion.
    return bytes;
}

// RFC 2047 encoded words in a header value.
std::string decode_words(const std::string& v) {
    std::string out;
    std::size_t i = 0;
    bool last_was_word = false;
    while (i < v.size()) {
        const std::size_t start = v.find("=?", i);
        if (start == std::string::npos) {
            out += v.substr(i);
            break;
        }
        const std::size_t q1 = v.find('?', start + 2);
        const std::size_t q2 = q1 == std::string::npos ? q1 : v.find('?', q1 + 1);
        // The search starts behind q2 because encoded text may itself begin with '=': in
        // "=?utf-8?Q?=41?=" the "?=" at q2 is not the end of the word.
        const std::size_t end = q2 == std::string::npos ? q2 : v.find("?=", q2 + 1);
        // The encoding must be exactly one character between its question marks. If not, or if the
        // word has no end, the rest of the value is copied undecoded.
        if (end == std::string::npos || q2 != q1 + 2) {
            out += v.substr(i);
            break;
        }
        std::string between = v.substr(i, start - i);
        // Blanks between two encoded words are not part of the text.
        if (!(last_was_word && trim(between).empty())) out += between;
        const std::string charset = v.substr(start + 2, q1 - start - 2);
        const char enc = ascii::upper(v[q1 + 1]);
        const std::string text = v.substr(q2 + 1, end - q2 - 1);
        // An encoding letter other than B, in either case, is decoded as Q.
        const std::string raw = enc == 'B' ? from_base64(text) : from_qp(text, true);
        // A language suffix is cut from the charset name: "utf-8*en" is looked up as "utf-8".
        out += to_utf8(raw, charset.substr(0, charset.find('*')));
        last_was_word = true;
        i = end + 2;
    }
    return out;
}

// The board's text of a header or body line: code page 437, no control bytes.
std::string board_text(const std::string& utf8) {
    std::string cp = utf8_to_cp437(utf8);
    std::string s;
    for (char c : cp) {
        // The byte is compared unsigned; as a signed char, code-page letters from 0x80 up would be
        // negative and be dropped with the control bytes.
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 || b == '\t') s.push_back(c);
    }
    return s;
}

// Counts bytes, so it belongs after the conversion to the code page, where a character is one
// byte; UTF-8 could be cut in the middle of one.
std::string cut(std::string s, std::size_t n) {
    if (s.size() > n) s.resize(n);
    return s;
}

// "Name <z:n/f.p>", "Name z:n/f.p" or "z:n/f.p"; false without an address
// of zone, net and node.
bool split_recipient(const std::string& v, std::string* name, NetAddress* addr) {
    std::string t = trim(v);
    std::string a;
    const std::size_t lt = t.rfind('<');
    // A '<' was found, so t is not empty and back() is valid. For "Ann <2:5/7>" a becomes "2:5/7"
    // and t "Ann".
    if (lt != std::string::npos && t.back() == '>') {
        a = t.substr(lt + 1, t.size() - lt - 2);
        t = trim(t.substr(0, lt));
    } else {
        // Without angle brackets the last word is tried as the address; a single word leaves the
        // name empty.
        const std::size_t sp = t.find_last_of(" \t");
        a = sp == std::string::npos ? t : t.substr(sp + 1);
        t = sp == std::string::npos ? std::string() : trim(t.substr(0, sp));
    }
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
    NetAddress got;
    // Both ':' and '/' are required and only digits and '.' may join them, so an ordinary mail
    // address or a plain name is turned down before parse_address sees it.
    if (a.find(':') == std::string::npos || a.find('/') == std::string::npos) return false;
    for (char c : a)
        if (!((c >= '0' && c <= '9') || c == ':' || c == '/' || c == '.')) return false;
    if (parse_address(a.c_str(), got) == 0) return false;
    *name = t;
    *addr = got;
    return true;
}

}  // namespace

// Works in order: split into lines, collect headers up to the blank line, check and convert them,
// then undo the body's transfer encoding and charset. On false, *out may already be partly filled.
bool parse_post(std::string_view article, const std::string& sysop, Post* out, std::string* why) {
    *out = Post{};
    std::vector<std::string> lines;
    for (std::size_t i = 0; i <= article.size();) {
        std::size_t j = article.find('\n', i);
        if (j == std::string_view::npos) {
            // A last line without LF still counts; an article ending in LF gets no extra empty
            // line.
            if (i < article.size()) lines.emplace_back(article.substr(i));
            break;
        }
        std::string l(article.substr(i, j - i));
        if (!l.empty() && l.back() == '\r') l.pop_back();
        lines.push_back(std::move(l));
        i = j + 1;
    }
    std::vector<HeaderLine> headers;
    std::size_t k = 0;
    // k stops at the blank line that ends the headers; the body starts at k + 1.
    for (; k < lines.size() && !lines[k].empty(); ++k) {
        const std::string& l = lines[k];
        // A folded line is joined to the header before it with one blank. With no header before
        // it, it must pass as a header itself.
        if ((l[0] == ' ' || l[0] == '\t') && !headers.empty()) {
            headers.back().value += " " + trim(l);
            continue;
        }
        const std::size_t colon = l.find(':');
        if (colon == std::string::npos || colon == 0) {
            *why = "Malformed header line";
            return false;
        }
        headers.push_back({lower(trim(l.substr(0, colon))), trim(l.substr(colon + 1))});
    }
    // Reaching the end means that no blank line was found. A blank line with nothing after it
    // passes this test.
    if (k == lines.size()) {
        *why = "No body";
        return false;
    }
    // Names must be given in lower case, and the first header of a name wins. The pointers point
    // into headers, which is not changed from here on.
    auto get = [&](const char* name) -> const std::string* {
        for (const HeaderLine& h : headers)
            if (h.name == name) return &h.value;
        return nullptr;
    };
    const std::string* groups = get("newsgroups");
    if (groups == nullptr || trim(*groups).empty()) {
        *why = "Newsgroups header missing";
        return false;
    }
    if (groups->find(',') != std::string::npos) {
        *why = "One newsgroup per post: a message belongs to one area";
        return false;
    }
    out->newsgroup = lower(trim(*groups));
    const std::string* subject = get("subject");
    if (subject == nullptr) {
        *why = "Subject header missing";
        return false;
    }
    // Decoding and conversion come before the cut, so the 50 are counted in board characters, not
    // in encoded ones.
    out->subject = cut(board_text(decode_words(*subject)), 50);
    // The name comes from the caller; the article's own From header is not consulted.
    out->from_name = cut(board_text(sysop), 40);
    if (const std::string* refs = get("references")) {
        // Looks backwards for the last '>' and the '<' before it: "<a@x> <b@y>" gives "<b@y>".
        const std::size_t gt = refs->rfind('>');
        const std::size_t lt = gt == std::string::npos ? gt : refs->rfind('<', gt);
        if (lt != std::string::npos) out->references = refs->substr(lt, gt - lt + 1);
    }
    const std::string* to = get("x-ftn-to");
    if (to == nullptr) to = get("to");
    std::string to_name;
    NetAddress to_addr;
    bool has_addr = false;
    if (to != nullptr) {
        // On failure the name and address are left untouched, so the whole decoded value serves as
        // the name.
        has_addr = split_recipient(decode_words(*to), &to_name, &to_addr);
        if (!has_addr) to_name = trim(decode_words(*to));
    }
    // A ':' in the name would be taken for the start of an address.
    to_name = board_text(to_name);
    to_name.erase(std::remove(to_name.begin(), to_name.end(), ':'), to_name.end());
    out->to_name = to_name;
    out->has_address = has_addr;
    out->address = to_addr;

    std::string charset, encoding;
    if (const std::string* ct = get("content-type")) {
        const std::string l = lower(*ct);
        const std::size_t cs = l.find("charset=");
        if (cs != std::string::npos) {
            // The 8 is the length of "charset=". The value ends at ';' or a blank, and quotes are
            // taken off after that.
            charset = l.substr(cs + 8);
            charset = charset.substr(0, charset.find_first_of("; \t"));
            if (charset.size() >= 2 && charset.front() == '"') charset = charset.substr(1, charset.find('"', 1) - 1);
        }
        // An article without Content-Type, or with an empty one, passes as plain text.
        if (l.rfind("text/plain", 0) != 0 && !l.empty()) {
            *why = "Only text/plain articles can become messages";
            return false;
        }
    }
    if (const std::string* te = get("content-transfer-encoding")) encoding = lower(*te);
    std::string body;
    for (std::size_t i = k + 1; i < lines.size(); ++i) {
        body += lines[i];
        body += '\n';
    }
    // The line feeds put in above do not matter here, as from_base64 skips them.
    if (encoding == "base64") {
        body = from_base64(body);
    } else if (encoding == "quoted-printable") {
        std::string joined;
        // A '=' at a line's end joins it to the next.
        for (std::size_t i = 0; i < body.size(); ++i) {
            // These joins have to go before from_qp, which would copy a '=' before a line end
            // literally.
            if (body[i] == '=' && (i + 1 < body.size() && body[i + 1] == '\n')) {
                ++i;
                continue;
            }
            joined.push_back(body[i]);
        }
        body = from_qp(joined, false);
    } else if (!encoding.empty() && encoding != "7bit" && encoding != "8bit" && encoding != "binary") {
        *why = "Unknown Content-Transfer-Encoding";
        return false;
    }
    body = to_utf8(body, charset);
    std::size_t i = 0;
    while (i < body.size()) {
        // The body is split again because decoding can bring new line ends. It must happen before
        // board_text, which removes LF as a control byte.
        std::size_t j = body.find('\n', i);
        if (j == std::string::npos) j = body.size();
        std::string l = body.substr(i, j - i);
        if (!l.empty() && l.back() == '\r') l.pop_back();
        out->lines.push_back(board_text(l));
        i = j + 1;
    }
    while (!out->lines.empty() && out->lines.back().empty()) out->lines.pop_back();
    return true;
}

std::vector<std::string> post_blocks(const std::vector<std::string>& lines) {
    std::vector<std::string> blocks;
    for (const std::string& line : lines) {
        std::string_view rest(line);
        // The loop below does not run for an empty line, so its block is added here.
        if (rest.empty()) blocks.emplace_back();
        while (!rest.empty()) {
            if (rest.size() <= kWrapColumn) {
                blocks.emplace_back(rest);
                break;
            }
            std::size_t at = ascii::wrap_point(rest, kWrapColumn);
            // With no usable wrap point the line is cut hard at 78; cutting at 0 would remove
            // nothing and loop forever.
            if (at == 0) at = kWrapColumn;
            blocks.emplace_back(rest.substr(0, at));
            rest.remove_prefix(at);
        }
    }
    return blocks;
}

}  // namespace nntp
