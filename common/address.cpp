/*
 * Turns address text into four 16-bit numbers and back. Parsing works on a bounded view, so the
 * end is tested before each read, and fields read before a failure stay set.
 */
#include "common/address.h"

#include <charconv>

#include "common/ascii.h"

namespace {

using ascii::is_blank;

// One "%d" conversion: blanks skipped, optional sign, digits. Values wrap to
// 16 bits as the 16-bit fields they land in.
bool scan_int(const char*& p, const char* end, std::int16_t& out) {
    const char* q = p;
    while (q < end && is_blank(*q)) ++q;
    bool neg = false;
    if (q < end && (*q == '+' || *q == '-')) {
        neg = *q == '-';
        ++q;
    }
    // Failing here leaves p and out untouched, since only the copy q has moved.
    if (q == end || *q < '0' || *q > '9') return false;
    std::uint32_t v = 0;
    while (q < end && *q >= '0' && *q <= '9') {
        // Masking at each digit keeps v from overflowing however many digits follow: 65537 goes
        // 6553, then 65537, stored as 1.
        v = (v * 10u + static_cast<std::uint32_t>(*q - '0')) & 0xFFFFu;
        ++q;
    }
    // For "-1" this gives 0xFFFF, stored as -1; the mask brings "-0" back from 0x10000 to 0.
    if (neg) v = (0x10000u - v) & 0xFFFFu;
    out = static_cast<std::int16_t>(static_cast<std::uint16_t>(v));
    p = q;
    return true;
}

}  // namespace

int parse_address(const char* text, NetAddress& addr) {
    if (!text) {
        addr = NetAddress{};
        return 0;
    }
    return parse_address(std::string_view(text), addr);
}

int parse_address(std::string_view text, NetAddress& addr) {
    // Read for every MSGID and REPLY line: written out, not as a loop over
    // the fields.
    addr = NetAddress{};
    const char* p = text.data();
    const char* end = p + text.size();
    if (!scan_int(p, end, addr.zone) || p == end || *p++ != ':') return 0;
    if (!scan_int(p, end, addr.net) || p == end || *p++ != '/') return 0;
    if (!scan_int(p, end, addr.node)) return 0;
    if (p != end && *p == '.') {
        // A dot without digits still succeeds with point 0, and text after the number is ignored.
        ++p;
        (void)scan_int(p, end, addr.point);
    }
    return 1;
}

void append_address(std::string& out, const NetAddress& a, PointShown point) {
    const auto number = [&out](int v) {
        // The longest value, "-32768", takes six characters; to_chars adds no NUL, so its end
        // pointer bounds the append.
        char b[8];
        out.append(b, std::to_chars(b, b + sizeof b, v).ptr);
    };
    number(a.zone);
    out.push_back(':');
    number(a.net);
    out.push_back('/');
    number(a.node);
    if (a.point != 0 || point == PointShown::always) {
        out.push_back('.');
        number(a.point);
    }
}

std::string address_text(const NetAddress& a, PointShown point) {
    std::string out;
    append_address(out, a, point);
    return out;
}

int same_node(const NetAddress& a, const NetAddress& b) {
    return a.zone == b.zone && a.net == b.net && a.node == b.node ? 1 : 0;
}
