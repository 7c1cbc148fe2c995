// velto-dump: the board's binary files one field per line, and a sysop's
// view of a message area.
//
//   velto-dump [--show-password] [mes|tx|lnk|pkt|msg|idx] FILE...
//                                                 (mode from the extension when left out)
//   velto-dump area DIR N [LINES]                 (LINES of text per message, default 3)
//
// Exit code 0, or 1 when a file could not be read or was cut short; 2 for
// a usage error. Text bytes are shown as they are when printable ASCII and
// as \xNN otherwise (the code page is not the terminal's); ^A before
// control lines. A packet password is shown only as set or empty, unless
// asked for.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/le.h"
#include "common/links.h"
#include "common/msgbase.h"
#include "common/packet.h"
#include "common/stored_msg.h"
#include "kit/msgbase_fixture.h"
#include "platform/platform.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The whole file; false with errno set when it cannot be opened or read (a
// read error is never taken for its end).
bool load(const std::string& path, Bytes& out) {
    errno = 0;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    const bool read_ok = platform::read_to_end(f, out);
    const int e = errno;
    const bool closed = platform::close_read_stream(f);
    if (!read_ok) errno = e;
    return read_ok && closed;
}

std::string hex32(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%08X", v);
    return b;
}

// Text of a packed message or stored message: bytes shown as in escape_bytes,
// but 0x01 as ^A so that control lines read as such.
std::string show_text(const std::uint8_t* p, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i] == 0x01)
            s += "^A";
        else
            s += fx::escape_bytes(p + i, 1);
    }
    return s;
}

// Prints the lines of a CR-separated text (a LF after CR is shown as \x0A).
void print_text_lines(const char* prefix, const std::uint8_t* p, std::size_t n) {
    std::size_t start = 0, line = 1;
    for (std::size_t i = 0; i <= n; ++i) {
        if (i == n || p[i] == '\r') {
            if (i == n && start == n) break;
            std::printf("%sline %zu: \"%s\"\n", prefix, line++, show_text(p + start, i - start).c_str());
            start = i + 1;
        }
    }
}

template <std::size_t N>
std::string fixed_field(const std::array<std::uint8_t, N>& f) {
    std::size_t end = N;
    while (end > 0 && f[end - 1] == 0) --end;
    std::string s = "\"" + fx::escape_bytes(f.data(), end) + "\"";
    if (end < N) s += " + " + std::to_string(N - end) + " NUL";
    return s;
}

// ---------------------------------------------------------------- modes

// Shows each whole record of N bytes with show(record, index); a torn tail
// (part of a `what`) is reported and makes the result 1.
template <std::size_t N, class Show>
int dump_records(const Bytes& b, const char* what, Show show) {
    const std::size_t count = b.size() / N;
    for (std::size_t i = 0; i < count; ++i) show(std::span<const std::uint8_t, N>(b.data() + i * N, N), i);
    if (std::size_t tail = b.size() % N) {
        std::printf("--- %zu trailing bytes: part of a %s\n", tail, what);
        return 1;
    }
    return 0;
}

int dump_mes(const Bytes& b) {
    return dump_records<kMessageHeaderSize>(b, "record", [](auto rec, std::size_t i) {
        std::printf("--- record %zu (offset %zu)\n%s", i, i * kMessageHeaderSize,
                    fx::dump_header(decode_message_header(rec)).c_str());
    });
}

int dump_tx(const Bytes& b) {
    return dump_records<kTextBlockSize>(b, "block", [](auto rec, std::size_t i) {
        std::printf("--- block %zu\n%s", i + 1, fx::dump_block(decode_text_block(rec)).c_str());
    });
}

int dump_lnk(const Bytes& b) {
    return dump_records<kLinkRecordSize>(b, "record", [](auto rec, std::size_t i) {
        const LinkRecord r = decode_link_record(rec);
        std::printf("--- record %zu\n", i);
        std::printf("origin: %d:%d/%d.%d\n", r.origin.zone, r.origin.net, r.origin.node, r.origin.point);
        std::printf("serial: %s\n", hex32(r.serial).c_str());
        std::printf("msg_number: %u\n", r.msg_number);
        std::printf("next_slot: %u\n", r.next_slot);
    });
}

int dump_idx(const Bytes& b) {
    if (b.size() < 4) {
        std::printf("--- %zu bytes: too short for the serial\n", b.size());
        return 1;
    }
    std::printf("msgid_serial: %s (%u)\n", hex32(get_le32(b.data())).c_str(), get_le32(b.data()));
    for (std::size_t off = 4; off + 4 <= b.size(); off += 4)
        std::printf("high[%zu]: %u\n", off / 4, get_le32(b.data() + off));
    if (std::size_t tail = (b.size() - 4) % 4) {
        std::printf("--- %zu trailing bytes: part of an entry\n", tail);
        return 1;
    }
    return 0;
}

bool show_password = false;

std::string password_field(const std::array<std::uint8_t, 8>& pw) {
    if (show_password) return fixed_field(pw);
    std::size_t n = 0;
    while (n < pw.size() && pw[n] != 0) ++n;
    return n ? "(set, " + std::to_string(n) + " bytes; --show-password shows it)" : "(empty)";
}

void print_packet_header(const PacketHeader& h) {
    std::printf("origNode: %u\ndestNode: %u\n", h.origNode, h.destNode);
    std::printf("year: %u\nmonth: %u\nday: %u\nhour: %u\nminute: %u\nsecond: %u\n", h.year, h.month, h.day, h.hour,
                h.minute, h.second);
    std::printf("baud: %u\npacketType: %u\norigNet: %u\ndestNet: %u\n", h.baud, h.packetType, h.origNet, h.destNet);
    std::printf("productCodeLo: 0x%02X\nrevisionMajor: %u\n", h.productCodeLo, h.revisionMajor);
    std::printf("password: %s\n", password_field(h.password).c_str());
    std::printf("qOrigZone: %u\nqDestZone: %u\nauxNet: %u\n", h.qOrigZone, h.qDestZone, h.auxNet);
    std::printf("capabilValidation: 0x%04X\nproductCodeHi: 0x%02X\nrevisionMinor: %u\ncapabilWord: 0x%04X\n",
                h.capabilValidation, h.productCodeHi, h.revisionMinor, h.capabilWord);
    std::printf("origZone: %u\ndestZone: %u\norigPoint: %u\ndestPoint: %u\n", h.origZone, h.destZone, h.origPoint,
                h.destPoint);
    std::printf("productData: %s\n", fixed_field(h.productData).c_str());
}

// A NUL-terminated string from pos; false when the packet ends first.
bool packet_string(const Bytes& b, std::size_t& pos, std::string& out) {
    const std::uint8_t* start = b.data() + pos;
    const void* nul = std::memchr(start, 0, b.size() - pos);
    if (!nul) {
        out.assign(reinterpret_cast<const char*>(start), b.size() - pos);
        pos = b.size();
        return false;
    }
    std::size_t n = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - start);
    out.assign(reinterpret_cast<const char*>(start), n);
    pos += n + 1;
    return true;
}

int dump_pkt(const Bytes& b) {
    if (b.size() < kPacketHeaderSize) {
        std::printf("--- %zu bytes: too short for a packet header\n", b.size());
        return 1;
    }
    std::printf("--- packet header\n");
    print_packet_header(decode_packet_header(std::span<const std::uint8_t, kPacketHeaderSize>(b.data(), kPacketHeaderSize)));
    std::size_t pos = kPacketHeaderSize;
    for (std::size_t msg = 1;; ++msg) {
        if (b.size() - pos < 2) {
            std::printf("--- the packet ends without its end word (offset %zu)\n", pos);
            return 1;
        }
        if (get_le16(b.data() + pos) == 0) {
            std::printf("--- end word at offset %zu", pos);
            if (pos + 2 < b.size()) std::printf(", then %zu further bytes", b.size() - pos - 2);
            std::printf("\n");
            return 0;
        }
        std::printf("--- message %zu (offset %zu)\n", msg, pos);
        if (b.size() - pos < kPackedFixedSize) {
            std::printf("--- the packet ends inside the message header\n");
            return 1;
        }
        PackedFixed f = decode_packed_fixed(std::span<const std::uint8_t, kPackedFixedSize>(b.data() + pos, kPackedFixedSize));
        pos += kPackedFixedSize;
        std::printf("msgType: %u\norigNode: %u\ndestNode: %u\norigNet: %u\ndestNet: %u\nattribute: 0x%04X\ncost: %u\n",
                    f.msgType, f.origNode, f.destNode, f.origNet, f.destNet, f.attribute, f.cost);
        if (f.msgType != 2) {
            std::printf("--- msgType is not 2: the rest cannot be read as messages\n");
            return 1;
        }
        static const char* const names[] = {"dateTime", "toUserName", "fromUserName", "subject"};
        for (const char* name : names) {
            std::string s;
            bool whole = packet_string(b, pos, s);
            std::printf("%s: \"%s\"\n", name, fx::escape_bytes(s).c_str());
            if (!whole) {
                std::printf("--- the packet ends inside %s\n", name);
                return 1;
            }
        }
        std::string text;
        bool whole = packet_string(b, pos, text);
        print_text_lines("", reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        if (!whole) {
            std::printf("--- the packet ends inside the text\n");
            return 1;
        }
    }
}

int dump_msg(const Bytes& b) {
    if (b.size() < kStoredHeaderSize) {
        std::printf("--- %zu bytes: too short for a stored message header\n", b.size());
        return 1;
    }
    StoredMessageHeader h = decode_stored_header(std::span<const std::uint8_t, kStoredHeaderSize>(b.data(), kStoredHeaderSize));
    std::printf("fromUserName: %s\ntoUserName: %s\nsubject: %s\ndateTime: %s\n", fixed_field(h.fromUserName).c_str(),
                fixed_field(h.toUserName).c_str(), fixed_field(h.subject).c_str(), fixed_field(h.dateTime).c_str());
    std::printf("timesRead: %u\ndestNode: %u\norigNode: %u\ncost: %u\norigNet: %u\ndestNet: %u\n", h.timesRead,
                h.destNode, h.origNode, h.cost, h.origNet, h.destNet);
    std::printf("fill: %s\nreplyTo: %u\nattribute: 0x%04X\nnextReply: %u\n", fixed_field(h.fill).c_str(), h.replyTo,
                h.attribute, h.nextReply);
    const std::uint8_t* text = b.data() + kStoredHeaderSize;
    std::size_t n = b.size() - kStoredHeaderSize;
    const void* nul = std::memchr(text, 0, n);
    std::size_t len = nul ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - text) : n;
    print_text_lines("", text, len);
    if (!nul) {
        std::printf("--- the text has no terminating NUL\n");
        return 1;
    }
    if (len + 1 < n) std::printf("--- %zu bytes after the terminating NUL\n", n - len - 1);
    return 0;
}

int dump_area(const std::string& dir, int area, int lines) {
    fx::Area a = fx::read_area(dir, area);
    if (!a.exists) {
        std::fprintf(stderr, "velto-dump: area %d: %s or %s missing\n", area, fx::area_file(dir, area, "MES").c_str(),
                     fx::area_file(dir, area, "TX").c_str());
        return 1;
    }
    std::printf("Area %d: %zu messages, %zu text blocks\n", area, a.headers.size(), a.blocks.size());
    for (const fx::BaseMessage& m : a.messages) {
        std::printf("\n#%u  %s %s%s%s%s\n", m.number, fx::escape_bytes(m.date).c_str(), fx::escape_bytes(m.time).c_str(),
                    (m.private_flag == 'Y' || m.private_flag == 'y') ? "  private" : "",
                    (m.deleted_flag == 'Y' || m.deleted_flag == 'y') ? "  deleted" : "",
                    (m.export_flag == 'N' || m.export_flag == 'n') ? "" : "  to be sent");
        std::printf("  From: %s\n  To:   %s\n  Subj: %s\n", fx::escape_bytes(m.from).c_str(),
                    fx::escape_bytes(m.to).c_str(), fx::escape_bytes(m.subject).c_str());
        if (m.reply_to) std::printf("  Reply to: #%u\n", m.reply_to);
        int shown = 0;
        for (const std::string& l : m.lines) {
            if (shown == lines) break;
            std::printf("  | %s\n", show_text(reinterpret_cast<const std::uint8_t*>(l.data()), l.size()).c_str());
            ++shown;
        }
        if (m.lines.size() > static_cast<std::size_t>(shown))
            std::printf("  | ... %zu more lines\n", m.lines.size() - static_cast<std::size_t>(shown));
    }
    int rc = 0;
    if (a.mes_tail) {
        std::printf("\n(%zu trailing bytes in the header file: part of a record)\n", a.mes_tail);
        rc = 1;
    }
    if (a.tx_tail) {
        std::printf("\n(%zu trailing bytes in the text file: part of a block)\n", a.tx_tail);
        rc = 1;
    }
    return rc;
}

void usage() {
    std::fprintf(stderr,
                 "usage: velto-dump [--show-password] [mes|tx|lnk|pkt|msg|idx] FILE...\n"
                 "       velto-dump area DIR N [LINES]\n");
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string mode_of(const std::string& path) {
    std::size_t dot = path.rfind('.');
    if (dot == std::string::npos) return "";
    return lower(path.substr(dot + 1));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--show-password") == 0) {
        show_password = true;
        argv[1] = argv[0];
        ++argv;
        --argc;
    }
    if (argc < 2) {
        usage();
        return 2;
    }
    std::string first = lower(argv[1]);
    if (first == "area") {
        if (argc < 4 || argc > 5) {
            usage();
            return 2;
        }
        int lines = argc == 5 ? std::atoi(argv[4]) : 3;
        return dump_area(argv[2], std::atoi(argv[3]), std::max(lines, 0));
    }
    static const char* const modes[] = {"mes", "tx", "lnk", "pkt", "msg", "idx"};
    bool forced = std::find_if(std::begin(modes), std::end(modes), [&](const char* m) { return first == m; }) !=
                  std::end(modes);
    int from = forced ? 2 : 1;
    if (from >= argc) {
        usage();
        return 2;
    }
    int rc = 0;
    for (int i = from; i < argc; ++i) {
        std::string path = argv[i];
        std::string mode = forced ? first : mode_of(path);
        Bytes b;
        if (!load(path, b)) {
            std::fprintf(stderr, "velto-dump: %s: cannot be read (%s)\n", path.c_str(),
                         std::strerror(errno ? errno : EIO));
            rc = 1;
            continue;
        }
        if (argc - from > 1) std::printf("=== %s\n", path.c_str());
        int r;
        if (mode == "mes") r = dump_mes(b);
        else if (mode == "tx") r = dump_tx(b);
        else if (mode == "lnk") r = dump_lnk(b);
        else if (mode == "pkt") r = dump_pkt(b);
        else if (mode == "msg") r = dump_msg(b);
        else if (mode == "idx") r = dump_idx(b);
        else {
            std::fprintf(stderr, "velto-dump: %s: unknown kind of file (give mes, tx, lnk, pkt, msg or idx)\n",
                         path.c_str());
            r = 1;
        }
        if (r) rc = 1;
    }
    return rc;
}
