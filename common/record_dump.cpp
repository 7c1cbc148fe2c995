/*
 * Renders message records as text that stays readable whatever bytes they hold. dump_header and
 * dump_block turn numbers into decimal, pass byte arrays through dump_bytes, which escapes them
 * with escape_bytes, and send single flag bytes to dump_flag. No state is kept between calls.
 */
#include "common/record_dump.h"

#include <cstdio>

namespace {

// Only the zero tail is folded; a NUL before the last non-zero byte stays visible. The five bytes
// A, 0, B, 0, 0 give "A\x00B" + 2 NUL, and an all-zero array gives "" + N NUL.
template <std::size_t N>
std::string dump_bytes(const std::array<std::uint8_t, N>& f) {
    // Testing end > 0 first keeps an all-zero array from being read before its start.
    std::size_t end = N;
    while (end > 0 && f[end - 1] == 0) --end;
    std::string s = "\"" + escape_bytes(f.data(), end) + "\"";
    if (end < N) s += " + " + std::to_string(N - end) + " NUL";
    return s;
}

}  // namespace

std::string dump_flag(std::uint8_t c) {
    char buf[16];
    if (c >= 0x20 && c < 0x7F)
        std::snprintf(buf, sizeof buf, "'%c'", c);
    else
        std::snprintf(buf, sizeof buf, "0x%02X", c);
    return buf;
}

std::string escape_bytes(const std::uint8_t* p, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t c = p[i];
        if (c == '\\' || c == '"') {
            s += '\\';
            s += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            s += static_cast<char>(c);
        } else {
            // Always two hex digits, so the escape has a fixed width: byte 0x0A followed by the
            // character 1 reads \x0A1.
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            s += buf;
        }
    }
    return s;
}

std::string escape_bytes(const std::string& s) {
    return escape_bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Each length is printed beside its whole array and never used to cut it, so a length that
// disagrees with the text shows up.
std::string dump_header(const MessageHeader& h) {
    std::string s;
    auto num = [&](const char* name, std::uint64_t v) { s += std::string(name) + ": " + std::to_string(v) + "\n"; };
    auto bytes = [&](const char* name, const std::string& v) { s += std::string(name) + ": " + v + "\n"; };
    auto flag = [&](const char* name, std::uint8_t v) { s += std::string(name) + ": " + dump_flag(v) + "\n"; };
    num("from_len", h.from_len);
    bytes("from_name", dump_bytes(h.from_name));
    num("to_len", h.to_len);
    bytes("to_name", dump_bytes(h.to_name));
    flag("private_flag", h.private_flag);
    num("date_len", h.date_len);
    bytes("date", dump_bytes(h.date));
    num("time_len", h.time_len);
    bytes("time", dump_bytes(h.time));
    bytes("unused_101", dump_bytes(h.unused_101));
    num("first_block", h.first_block);
    num("last_block", h.last_block);
    num("subject_len", h.subject_len);
    bytes("subject", dump_bytes(h.subject));
    flag("deleted_flag", h.deleted_flag);
    flag("flag_163", h.flag_163);
    bytes("unused_164", dump_bytes(h.unused_164));
    flag("flag_166", h.flag_166);
    bytes("unused_167", dump_bytes(h.unused_167));
    flag("flag_170", h.flag_170);
    bytes("unused_171", dump_bytes(h.unused_171));
    flag("export_flag", h.export_flag);
    num("msg_number", h.msg_number);
    num("reply_to", h.reply_to);
    bytes("unused_195", dump_bytes(h.unused_195));
    return s;
}

// Bytes of the text past the stated length are shown too.
std::string dump_block(const TextBlock& b) {
    return "length: " + std::to_string(b.length) + "\ntext: " + dump_bytes(b.text) + "\n";
}
