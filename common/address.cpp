/*
 * Reads zone:net/node.point text from left to right into a cleared address, stopping at the first
 * missing number or separator, and compares two addresses by node.
 */
#include "common/address.h"

#include "common/ascii.h"

namespace {

using ascii::is_blank;

// One "%d" conversion: blanks skipped, optional sign, digits. Values wrap to
// 16 bits as the 16-bit fields they land in.
bool scan_int(const char*& p, std::int16_t& out) {
    const char* q = p;
    while (is_blank(*q)) ++q;
    bool neg = false;
    if (*q == '+' || *q == '-') {
        neg = *q == '-';
        ++q;
    }
    if (*q < '0' || *q > '9') return false;
    std::uint32_t v = 0;
    while (*q >= '0' && *q <= '9') {
        // Masking at each digit keeps the product from overflowing on long input: 65537 ends as 1.
        v = (v * 10u + static_cast<std::uint32_t>(*q - '0')) & 0xFFFFu;
        ++q;
    }
    if (neg) v = (0x10000u - v) & 0xFFFFu;
    out = static_cast<std::int16_t>(static_cast<std::uint16_t>(v));
    p = q;
    return true;
}

}  // namespace

int parse_address(const char* text, NetAddress& addr) {
    addr = NetAddress{};
    if (!text) return 0;
    const char* p = text;
    std::int16_t* fields[4] = {&addr.zone, &addr.net, &addr.node, &addr.point};
    const char seps[3] = {':', '/', '.'};
    int read = 0;
    for (int i = 0; i < 4; ++i) {
        if (!scan_int(p, *fields[i])) break;
        ++read;
        if (i < 3) {
            if (*p != seps[i]) break;
            ++p;
        }
    }
    // The point is optional: "2:250/6" gives 1 with point 0, while "2:250" gives 0 but leaves zone
    // and net filled in.
    return read >= 3 ? 1 : 0;
}

// The point is ignored, so 2:250/6.1 matches 2:250/6.
int same_node(const NetAddress& a, const NetAddress& b) {
    return a.zone == b.zone && a.net == b.net && a.node == b.node ? 1 : 0;
}
