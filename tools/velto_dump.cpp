// velto-dump: the board's files for the sysop. Stored messages and message
// areas as they read; the binary records one field per line; the MSGID,
// progress and journal files as their entries.
//
//   velto-dump [--show-password] [--raw] [--kludges] [KIND] FILE...
//       KIND: mes tx lnk pkt msg idx mid vip jnl (from the extension when left out)
//   velto-dump area DIR N [FIRST[-[LAST]]] [--kludges] [--lines N]
//   velto-dump --help | --version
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
#include "common/link_record.h"
#include "common/msgbase.h"
#include "common/packet.h"
#include "common/pointers.h"
#include "common/record_dump.h"
#include "common/state.h"
#include "common/stored_msg.h"
#include "importer/progress_record.h"
#include "platform/platform.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The whole file; false with errno set when it cannot be opened or read (a
// read error is never taken for its end).
bool load(const std::string& path, Bytes& out) {
    // Cleared first, so that a failure which sets no errno leaves 0 here and main reports EIO
    // instead of some older error.
    errno = 0;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    const bool read_ok = platform::read_to_end(f, out);
    // Closing may change errno, so the read's error is kept and put back when the read failed.
    // When only the close failed, the error it left stands.
    const int e = errno;
    const bool closed = platform::close_read_stream(f);
    if (!read_ok) errno = e;
    // A failed close fails the whole load, even though out may already hold all the bytes.
    return read_ok && closed;
}

// Always at least eight upper-case digits, filled with zeros on the left: 0x1A2B gives "00001A2B".
std::string hex32(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%08X", v);
    return b;
}

// Text of a packed message or stored message: bytes shown as in escape_bytes,
// but 0x01 as ^A so that control lines read as such.
std::string show_text(const std::uint8_t* p, std::size_t n) {
    // The bytes go to escape_bytes one at a time, so that 0x01 can be picked out before it would
    // be escaped like the rest.
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i] == 0x01)
            s += "^A";
        else
            s += escape_bytes(p + i, 1);
    }
    return s;
}

// Prints the lines of a CR-separated text (a LF after CR is shown as \x0A).
void print_text_lines(const char* prefix, const std::uint8_t* p, std::size_t n) {
    // The loop runs to i == n, one step past the last byte, so that a last line without a CR is
    // printed too. "AB\rC" prints "AB" at i = 2 and "C" at i = 4.
    std::size_t start = 0, line = 1;
    for (std::size_t i = 0; i <= n; ++i) {
        // The test for i == n has to come first: it keeps p[n], which lies outside the text, from
        // being read.
        if (i == n || p[i] == '\r') {
            // A text that ends in CR has no further line: for "A\r" start is already 2 when i
            // reaches 2. An empty text prints nothing for the same reason, while two CRs in a row
            // still give an empty line between them.
            if (i == n && start == n) break;
            std::printf("%sline %zu: \"%s\"\n", prefix, line++, show_text(p + start, i - start).c_str());
            start = i + 1;
        }
    }
}

// Shows a fixed-size field without losing anything: only the NULs at its very end are taken off
// and counted, while a NUL with other bytes after it stays in the quoted part. Eight bytes "AB",
// NUL, "C" and four NULs give end = 4 and the suffix " + 4 NUL".
template <std::size_t N>
std::string fixed_field(const std::array<std::uint8_t, N>& f) {
    std::size_t end = N;
    while (end > 0 && f[end - 1] == 0) --end;
    std::string s = "\"" + escape_bytes(f.data(), end) + "\"";
    if (end < N) s += " + " + std::to_string(N - end) + " NUL";
    return s;
}

// ---------------------------------------------------------------- modes

// Shows each whole record of N bytes with show(record, index); a torn tail
// (part of a `what`) is reported and makes the result 1.
template <std::size_t N, class Show>
int dump_records(const Bytes& b, const char* what, Show show) {
    // The division drops a torn tail from the count, so show never gets a partial record. With N =
    // 4 and 10 bytes, two records are shown and 2 trailing bytes reported; an empty file shows
    // nothing and gives 0.
    const std::size_t count = b.size() / N;
    // The span carries N in its type, as the decoders called by the callbacks need. It points into
    // b and is valid only while b is unchanged.
    for (std::size_t i = 0; i < count; ++i) show(std::span<const std::uint8_t, N>(b.data() + i * N, N), i);
    if (std::size_t tail = b.size() % N) {
        std::printf("--- %zu trailing bytes: part of a %s\n", tail, what);
        return 1;
    }
    return 0;
}

// Records are counted from 0 here, with the byte offset beside them, so that one can be found in a
// hex view.
int dump_mes(const Bytes& b) {
    return dump_records<kMessageHeaderSize>(b, "record", [](auto rec, std::size_t i) {
        std::printf("--- record %zu (offset %zu)\n%s", i, i * kMessageHeaderSize,
                    dump_header(decode_message_header(rec)).c_str());
    });
}

int dump_tx(const Bytes& b) {
    return dump_records<kTextBlockSize>(b, "block", [](auto rec, std::size_t i) {
        // Blocks are counted from 1, unlike the records of the other kinds, because the block
        // numbers in a message header start at 1: dump_area reads block k at (k - 1) *
        // kTextBlockSize.
        std::printf("--- block %zu\n%s", i + 1, dump_block(decode_text_block(rec)).c_str());
    });
}

int dump_lnk(const Bytes& b) {
    return dump_records<kLinkRecordSize>(b, "record", [](auto rec, std::size_t i) {
        const LinkRecord r = decode_link_record(rec);
        std::printf("--- record %zu\n", i);
        std::printf("origin: %d:%d/%d.%d\n", r.origin.zone, r.origin.net, r.origin.node, r.origin.point);
        // The serial is shown in hex, in the form dump_vip also uses for the serial of a MSGID.
        std::printf("serial: %s\n", hex32(r.serial).c_str());
        std::printf("msg_number: %u\n", r.msg_number);
        std::printf("next_slot: %u\n", r.next_slot);
    });
}

int dump_idx(const Bytes& b) {
    // Both the serial and the unsigned b.size() - 4 further down need these four bytes; a shorter
    // file would make that subtraction wrap.
    if (b.size() < 4) {
        std::printf("--- %zu bytes: too short for the serial\n", b.size());
        return 1;
    }
    const PointersFile pointers = decode_pointers(b);
    std::printf("msgid_serial: %s (%u)\n", hex32(pointers.serial).c_str(), pointers.serial);
    // The first entry is shown as high[1], so the number in brackets is one more than the index in
    // the vector.
    for (std::size_t i = 0; i < pointers.high.size(); ++i) std::printf("high[%zu]: %u\n", i + 1, pointers.high[i]);
    // The entries that came whole are printed before this check, so a torn file still shows what
    // it has. 14 bytes leave 10 after the serial, of which 2 are the tail.
    if (std::size_t tail = (b.size() - 4) % 4) {
        std::printf("--- %zu trailing bytes: part of an entry\n", tail);
        return 1;
    }
    return 0;
}

// Set by main while it reads the arguments. All arguments are read before the first file is
// dumped, so the option works after the file names as well.
bool show_password = false;

// Without the option only the length is given away, counted up to the first NUL or to all 8 bytes
// when there is none. With it, fixed_field shows every byte, also those after a NUL.
std::string password_field(const std::array<std::uint8_t, 8>& pw) {
    if (show_password) return fixed_field(pw);
    std::size_t n = 0;
    while (n < pw.size() && pw[n] != 0) ++n;
    return n ? "(set, " + std::to_string(n) + " bytes; --show-password shows it)" : "(empty)";
}

// The numbers are printed as decoded, with no check or conversion, so that odd values in a damaged
// or foreign packet stay visible. Only the password goes through a filter.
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
    // Needs pos <= b.size(). At pos == b.size() the search covers zero bytes, finds nothing, and
    // the call returns false with an empty string.
    const std::uint8_t* start = b.data() + pos;
    const void* nul = std::memchr(start, 0, b.size() - pos);
    if (!nul) {
        // The piece before the cut is still handed out, so that the caller can print it before it
        // reports the cut.
        out.assign(reinterpret_cast<const char*>(start), b.size() - pos);
        pos = b.size();
        return false;
    }
    std::size_t n = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - start);
    out.assign(reinterpret_cast<const char*>(start), n);
    // The extra 1 steps over the NUL: "ABC" at pos 100 has n = 3 and leaves pos at 104, the start
    // of the next field.
    pos += n + 1;
    return true;
}

// Walks the packet with one position that only moves forward and never passes the end, so each
// b.size() - pos below cannot wrap. What was decoded before a cut is printed before the cut is
// reported.
int dump_pkt(const Bytes& b) {
    if (b.size() < kPacketHeaderSize) {
        std::printf("--- %zu bytes: too short for a packet header\n", b.size());
        return 1;
    }
    std::printf("--- packet header\n");
    print_packet_header(decode_packet_header(std::span<const std::uint8_t, kPacketHeaderSize>(b.data(), kPacketHeaderSize)));
    std::size_t pos = kPacketHeaderSize;
    // The loop has no condition of its own and ends only by a return. Each pass that goes on has
    // moved pos by at least kPackedFixedSize, so it cannot run for ever.
    for (std::size_t msg = 1;; ++msg) {
        if (b.size() - pos < 2) {
            std::printf("--- the packet ends without its end word (offset %zu)\n", pos);
            return 1;
        }
        // A zero word where the next message would begin closes the packet. It is looked for
        // before the size of a message header is required, as only these two bytes may be left.
        if (get_le16(b.data() + pos) == 0) {
            std::printf("--- end word at offset %zu", pos);
            // Bytes after the end word are mentioned but do not change the result. With 100 bytes
            // and the end word at 60, the count is 100 - 60 - 2 = 38.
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
        // The fields are printed before this check, so that the wrong type and its neighbours can
        // be seen. Going on would read strings at places that only hold for type 2.
        if (f.msgType != 2) {
            std::printf("--- msgType is not 2: the rest cannot be read as messages\n");
            return 1;
        }
        // This is the order of the strings in the packet as well as their labels: each
        // packet_string call starts where the one before it stopped, so the order must not change.
        static const char* const names[] = {"dateTime", "toUserName", "fromUserName", "subject"};
        for (const char* name : names) {
            std::string s;
            bool whole = packet_string(b, pos, s);
            std::printf("%s: \"%s\"\n", name, escape_bytes(s).c_str());
            if (!whole) {
                std::printf("--- the packet ends inside %s\n", name);
                return 1;
            }
        }
        std::string text;
        bool whole = packet_string(b, pos, text);
        // Printed before the check for a cut, so that the part of the text that is there is shown.
        print_text_lines("", reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        if (!whole) {
            std::printf("--- the packet ends inside the text\n");
            return 1;
        }
    }
}

// The field-by-field view, chosen by --raw. Unlike dump_msg it uses fixed_field, which keeps what
// stands after the first NUL of a name or subject, and it reports bytes left over after the text.
int dump_msg_raw(const Bytes& b) {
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
    // The text may be empty when the file is just the header: n is 0, no NUL is found, and the
    // result is 1.
    const void* nul = std::memchr(text, 0, n);
    std::size_t len = nul ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - text) : n;
    print_text_lines("", text, len);
    if (!nul) {
        std::printf("--- the text has no terminating NUL\n");
        return 1;
    }
    // Leftover bytes are only a remark and the result stays 0. With n = 10 and the NUL at 6, there
    // are 10 - 6 - 1 = 3 of them.
    if (len + 1 < n) std::printf("--- %zu bytes after the terminating NUL\n", n - len - 1);
    return 0;
}

// ------------------------------------------------------------ reading views

bool show_kludges = false;

// Text as a sysop reads it: printable ASCII and tabs as they are, ^A for the
// control-line byte, \xNN for every other byte.
std::string readable(const std::string& t) {
    std::string s;
    // The bytes must be unsigned: as a signed char, a byte from 0x80 up would be negative, and
    // %02X would print it widened to eight digits.
    for (unsigned char c : t) {
        if (c == 0x01) {
            s += "^A";
        } else if ((c >= 0x20 && c < 0x7F) || c == '\t') {
            s += static_cast<char>(c);
        } else {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02X", c);
            s += b;
        }
    }
    return s;
}

// Control lines: ^A kludges and the SEEN-BY lines of echomail.
bool is_control_line(const std::string& l) { return (!l.empty() && l[0] == 0x01) || l.rfind("SEEN-BY:", 0) == 0; }

// Prints the lines, the control lines only when asked for; says how many
// were left out.
void print_body(const std::vector<std::string>& lines, const char* prefix, std::size_t most) {
    // Each line falls under exactly one of three counts: printed, left out by the limit, or hidden
    // as a control line. With most = 2 and five lines, one of them a control line, two are
    // printed, two are left and one is hidden.
    std::size_t hidden = 0, shown = 0, left = 0;
    for (const std::string& l : lines) {
        // Tested before the limit, so hidden lines do not use it up and are not counted among the
        // "more lines". With --kludges they are lines like any other and count towards the limit.
        if (!show_kludges && is_control_line(l)) {
            ++hidden;
            continue;
        }
        // The loop goes on after the limit only to count. A limit of 0 prints no text, just the
        // counts.
        if (shown == most) {
            ++left;
            continue;
        }
        std::printf("%s%s\n", prefix, readable(l).c_str());
        ++shown;
    }
    if (left) std::printf("%s... %zu more lines\n", prefix, left);
    if (hidden) std::printf("%s(%zu control lines; --kludges shows them)\n", prefix, hidden);
}

// Never looks beyond n bytes: a field filled to its last byte, with no room for a NUL, comes back
// whole.
std::string c_string(const std::uint8_t* p, std::size_t n) {
    const void* nul = std::memchr(p, 0, n);
    return std::string(reinterpret_cast<const char*>(p),
                       nul ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - p) : n);
}

// For reading views: everything from the first NUL on is dropped, where fixed_field would show it.
template <std::size_t N>
std::string c_field(const std::array<std::uint8_t, N>& f) {
    return c_string(f.data(), N);
}

// Ends lines by the same rule as print_text_lines: a last line without CR counts, and a CR at the
// very end adds no empty line.
std::vector<std::string> split_cr(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '\r') {
            if (i == text.size() && start == i) break;
            std::string l = text.substr(start, i - start);
            // One LF at the start of a line is dropped, so "A\r\nB" gives "A" and "B". In a text
            // ending in CR LF, the last LF becomes one empty line.
            if (!l.empty() && l[0] == '\n') l.erase(0, 1);  // a LF after the CR
            lines.push_back(l);
            start = i + 1;
        }
    }
    return lines;
}

// The number after a kludge's name in the lines ("^AFMPT 3"), -1 when none.
std::string kludge_value(const std::vector<std::string>& lines, const char* name) {
    // The result is the rest of the first line that matches, as text, or an empty string when none
    // does. The blank is part of the key, so a kludge whose name merely begins with this one does
    // not match.
    const std::string k = std::string("\x01") + name + " ";
    for (const std::string& l : lines)
        if (l.rfind(k, 0) == 0) return l.substr(k.size());
    return "";
}

// The index is the bit number, so the order is fixed, and all 16 entries are needed because
// attribute_names tests every bit of the word.
const char* const kAttributeNames[16] = {"Private",
                                         "Crash",
                                         "Received",
                                         "Sent",
                                         "FileAttached",
                                         "InTransit",
                                         "Orphan",
                                         "KillSent",
                                         "Local",
                                         "Hold",
                                         "bit10",
                                         "FileRequest",
                                         "ReturnReceiptRequest",
                                         "IsReturnReceipt",
                                         "AuditRequest",
                                         "FileUpdateRequest"};

// Names are listed from the lowest bit up: 0x0181 has bits 0, 7 and 8 and gives "Private KillSent
// Local".
std::string attribute_names(std::uint16_t a) {
    std::string s;
    for (int bit = 0; bit < 16; ++bit)
        if (a & (1u << bit)) s += std::string(s.empty() ? "" : " ") + kAttributeNames[bit];
    return s.empty() ? "(none)" : s;
}

int dump_msg(const Bytes& b) {
    if (b.size() < kStoredHeaderSize) {
        std::printf("--- %zu bytes: too short for a stored message header\n", b.size());
        return 1;
    }
    StoredMessageHeader h =
        decode_stored_header(std::span<const std::uint8_t, kStoredHeaderSize>(b.data(), kStoredHeaderSize));
    const std::uint8_t* text = b.data() + kStoredHeaderSize;
    const std::size_t n = b.size() - kStoredHeaderSize;
    // Asked separately, because c_string stops at the NUL or at the end of the file and does not
    // tell which.
    const bool ended = std::memchr(text, 0, n) != nullptr;
    // The body is split before anything is printed, as the addresses in the heading need its
    // kludges. They are found here even when print_body later hides those lines.
    const std::vector<std::string> lines = split_cr(c_string(text, n));

    // Zones and points travel in the kludges: INTL "dest orig", FMPT, TOPT.
    std::string dest_zone, orig_zone;
    // For "2:10/1 1:20/2" the destination zone is "2", up to the first colon. The blank is at 6
    // and the next colon at 8, so the origin zone is the 8 - 6 - 1 = 1 character after the blank,
    // "1".
    if (std::string intl = kludge_value(lines, "INTL"); !intl.empty()) {
        std::size_t blank = intl.find(' ');
        dest_zone = intl.substr(0, intl.find(':'));
        if (blank != std::string::npos) orig_zone = intl.substr(blank + 1, intl.find(':', blank) - blank - 1);
    }
    // Net and node come from the header, zone and point from the kludges, and what is not known is
    // left out: zone "2", net 10, node 1 and point "3" give "2:10/1.3", without kludges "10/1".
    // Point "0" is the node itself and is not shown.
    auto address = [&](const std::string& zone, unsigned net, unsigned node, const std::string& point) {
        std::string a = (zone.empty() ? "" : zone + ":") + std::to_string(net) + "/" + std::to_string(node);
        if (!point.empty() && point != "0") a += "." + point;
        return a;
    };
    std::printf("From:    %s (%s)\n", readable(c_field(h.fromUserName)).c_str(),
                address(orig_zone, h.origNet, h.origNode, kludge_value(lines, "FMPT")).c_str());
    std::printf("To:      %s (%s)\n", readable(c_field(h.toUserName)).c_str(),
                address(dest_zone, h.destNet, h.destNode, kludge_value(lines, "TOPT")).c_str());
    std::printf("Subject: %s\n", readable(c_field(h.subject)).c_str());
    std::printf("Date:    %s\n", readable(c_field(h.dateTime)).c_str());
    std::printf("Flags:   %s\n", attribute_names(h.attribute).c_str());
    if (h.timesRead) std::printf("Read:    %u times\n", h.timesRead);
    if (h.replyTo || h.nextReply) std::printf("Replies: to %u, next %u\n", h.replyTo, h.nextReply);
    std::printf("\n");
    // No limit here: --lines works on the area view only.
    print_body(lines, "", SIZE_MAX);
    if (!ended) {
        std::printf("--- the text has no terminating NUL\n");
        return 1;
    }
    return 0;
}

// The numbers of messages an area view shows: FIRST, FIRST-LAST or FIRST-.
struct Range {
    // Both ends are included, and the defaults take in every 32-bit number, so an area view
    // without a range shows all messages.
    std::uint32_t first = 0, last = UINT32_MAX;
};

bool parse_range(const std::string& t, Range& r) {
    char* end = nullptr;
    // strtoul would skip blanks and accept a sign, turning "-5" into a huge number, so the first
    // character has to be a digit.
    if (t.empty() || t[0] < '0' || t[0] > '9') return false;
    unsigned long a = std::strtoul(t.c_str(), &end, 10);
    r.first = static_cast<std::uint32_t>(a);
    if (*end == '\0') {
        // A single number is a range of one: "7" gives 7 to 7.
        r.last = r.first;
        return true;
    }
    if (*end != '-') return false;
    const char* rest = end + 1;
    // For "10-" last is not touched, so the open end relies on r coming in with its default, as it
    // does from main.
    if (*rest == '\0') return true;
    if (*rest < '0' || *rest > '9') return false;
    r.last = static_cast<std::uint32_t>(std::strtoul(rest, &end, 10));
    // Text after the second number and a range that runs backwards, such as "20-10", are refused.
    // By then r has been changed, so it must not be used after a false.
    return *end == '\0' && r.last >= r.first;
}

std::string lower(std::string s) {
    // tolower is undefined for negative values other than EOF, hence the cast for bytes from 0x80
    // up.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// <dir>/<n>.<ext>, whatever its case on disk.
std::string area_file(const std::string& dir, int area, const char* ext) {
    // Two spellings are tried in turn, for area 5 "5.MES" and then "5.mes". The extension must be
    // passed in upper case for them to differ.
    std::string name = std::to_string(area) + "." + ext;
    std::string lower_name = lower(name);
    std::string base = dir.empty() ? "." : dir;
    for (const std::string& candidate : {name, lower_name}) {
        std::string p = base + "/" + candidate;
        // The test is opening for reading, so a name that exists but cannot be read is passed over
        // as well.
        if (std::FILE* f = std::fopen(p.c_str(), "rb")) {
            std::fclose(f);
            return p;
        }
    }
    // Nothing could be opened: the upper-case name is returned, so that the caller's own open
    // fails and its message has a name to show.
    return base + "/" + name;
}

// Reads the header file from start to end and fetches the text blocks of each message by position
// from the second file. The line limit applies to each message, not to the whole view.
int dump_area(const std::string& dir, int area, const Range& range, std::size_t most_lines) {
    const std::string mes_path = area_file(dir, area, "MES"), tx_path = area_file(dir, area, "TX");
    std::FILE* mes = std::fopen(mes_path.c_str(), "rb");
    std::FILE* tx = std::fopen(tx_path.c_str(), "rb");
    if (!mes || !tx) {
        std::fprintf(stderr, "velto-dump: area %d: %s: %s\n", area, (!mes ? mes_path : tx_path).c_str(),
                     std::strerror(errno));
        if (mes) std::fclose(mes);
        if (tx) std::fclose(tx);
        return 1;
    }
    // The sizes are measured once, and the numbers of records and blocks below follow from them.
    // What is appended to the area during the view is not shown.
    std::fseek(mes, 0, SEEK_END);
    std::fseek(tx, 0, SEEK_END);
    const long mes_size = std::ftell(mes), tx_size = std::ftell(tx);
    std::rewind(mes);
    // Whole blocks only: a torn block at the end is left out here and reported after the messages.
    const std::uint64_t blocks = static_cast<std::uint64_t>(tx_size) / kTextBlockSize;
    std::printf("Area %d: %ld messages, %llu text blocks\n", area, mes_size / static_cast<long>(kMessageHeaderSize),
                static_cast<unsigned long long>(blocks));
    // A read that fails, or brings less than the file was measured to hold,
    // is no end of the area: the view stops there and says so.
    std::string unread;
    int unread_errno = 0;
    auto whole = [&](const platform::ReadResult& r, const std::string& name) {
        if (r.whole()) return true;
        unread = name;
        // A short read without an error leaves errno with no meaning for it, so EIO stands in. The
        // value is kept at once because later calls may change errno.
        unread_errno = r.failed() && errno ? errno : EIO;
        return false;
    };
    const std::uint64_t records = static_cast<std::uint64_t>(mes_size) / kMessageHeaderSize;
    std::uint8_t rec[kMessageHeaderSize];
    for (std::uint64_t i = 0; i < records && unread.empty(); ++i) {
        if (!whole(platform::read_stream(mes, rec, sizeof rec), mes_path)) break;
        const MessageHeader h = decode_message_header(std::span<const std::uint8_t, kMessageHeaderSize>(rec));
        // The range is compared with the number stored in the record, not with its place in the
        // file. It can only be checked after the read, which also moves the stream on to the next
        // record.
        if (h.msg_number < range.first || h.msg_number > range.last) continue;
        auto text = [](std::uint8_t len, const auto& f) { return field_text(len, f.data(), f.size()); };
        // Deleted messages are listed like the others and only marked. For the export flag further
        // down, anything but N or n counts as still to be sent.
        auto flag = [](std::uint8_t c) { return c == 'Y' || c == 'y'; };
        std::printf("\n#%u  %s %s%s%s%s\n", h.msg_number, readable(c_field(h.date)).c_str(),
                    readable(c_field(h.time)).c_str(), flag(h.private_flag) ? "  private" : "",
                    flag(h.deleted_flag) ? "  deleted" : "",
                    (h.export_flag == 'N' || h.export_flag == 'n') ? "" : "  to be sent");
        std::printf("  From: %s\n  To:   %s\n  Subj: %s\n", readable(text(h.from_len, h.from_name)).c_str(),
                    readable(text(h.to_len, h.to_name)).c_str(), readable(text(h.subject_len, h.subject)).c_str());
        if (h.reply_to) std::printf("  Reply to: #%u\n", h.reply_to);
        std::vector<std::string> lines;
        // The block numbers come from the file and are held to what exists: a first block of 0
        // shows no text, and blocks 3 to 9 in a file of 5 show 3, 4 and 5.
        for (std::uint64_t k = h.first_block; k >= 1 && k <= h.last_block && k <= blocks; ++k) {
            std::uint8_t block[kTextBlockSize];
            if (!whole(platform::read_at(tx, (k - 1) * kTextBlockSize, block, sizeof block), tx_path)) break;
            const TextBlock t = decode_text_block(std::span<const std::uint8_t, kTextBlockSize>(block));
            lines.push_back(field_text(t.length, t.text.data(), t.text.size()));
        }
        // The heading of this message is already out, but a text read only in part is not printed
        // as if it were the whole.
        if (!unread.empty()) break;
        print_body(lines, "  | ", most_lines);
    }
    // Both files are closed before the outcome is looked at, so each way out from here on leaves
    // none open.
    std::fclose(mes);
    std::fclose(tx);
    if (!unread.empty()) {
        std::fprintf(stderr, "velto-dump: area %d: %s: cannot be read (%s)\n", area, unread.c_str(),
                     std::strerror(unread_errno));
        return 1;
    }
    int rc = 0;
    // A torn tail makes the result 1 but is reported only now, after all whole messages have been
    // shown.
    if (std::size_t tail = static_cast<std::size_t>(mes_size) % kMessageHeaderSize) {
        std::printf("\n(%zu trailing bytes in the header file: part of a record)\n", tail);
        rc = 1;
    }
    if (std::size_t tail = static_cast<std::size_t>(tx_size) % kTextBlockSize) {
        std::printf("\n(%zu trailing bytes in the text file: part of a block)\n", tail);
        rc = 1;
    }
    return rc;
}

// <n>.MID: "<number> <MSGID address and serial>" CR LF per line.
int dump_mid(const Bytes& b) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < b.size(); ++i) {
        // Only a LF completes an entry, and the CR before it is optional. An entry is therefore
        // never printed from a line that may still lack its end.
        if (b[i] != '\n') continue;
        std::string line(reinterpret_cast<const char*>(b.data() + start), i - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Only the first blank divides number and MSGID; later ones belong to the MSGID. A line
        // with no blank is shown after a "?" and the listing goes on.
        std::size_t blank = line.find(' ');
        if (blank == std::string::npos)
            std::printf("? %s\n", readable(line).c_str());
        else
            std::printf("#%s  MSGID: %s\n", readable(line.substr(0, blank)).c_str(),
                        readable(line.substr(blank + 1)).c_str());
        start = i + 1;
    }
    if (start < b.size()) {
        std::printf("--- %zu bytes after the last line end: an append cut short (no entry)\n", b.size() - start);
        return 1;
    }
    return 0;
}

// VELTO.JNL and VeltoLink's journals: one entry a line, fields between tabs.
int dump_jnl(const Bytes& b) {
    std::size_t start = 0, entries = 0;
    bool ended = false;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (b[i] != '\n') continue;
        std::string line(reinterpret_cast<const char*>(b.data() + start), i - start);
        start = i + 1;
        std::vector<std::string> f;
        // Empty fields are kept, so each field holds its place. Even an empty line gives one
        // field, which makes f[0] below valid in every case.
        for (std::size_t at = 0;;) {
            std::size_t tab = line.find('\t', at);
            f.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
            if (tab == std::string::npos) break;
            at = tab + 1;
        }
        if (f[0].rfind("END", 0) == 0) {
            std::printf("%s (the journal is whole when this counts its %zu entries)\n", readable(line).c_str(),
                        entries);
            ended = true;
            continue;
        }
        ++entries;
        std::string shown;
        // The first field stands alone, the second follows two blanks and later ones an arrow: M,
        // A and B between tabs print as "M  A -> B".
        for (std::size_t k = 0; k < f.size(); ++k) shown += (k == 0 ? "" : k == 1 ? "  " : " -> ") + readable(f[k]);
        const char* what = f[0] == "R"                  ? "  (renamed over its name)"
                           : f[0] == "P" || f[0] == "M" ? "  (linked to a free name of its series)"
                                                        : "";
        std::printf("%s%s\n", shown.c_str(), what);
    }
    int rc = 0;
    if (start < b.size()) {
        std::printf("--- %zu bytes after the last line end: cut short\n", b.size() - start);
        rc = 1;
    }
    if (!ended) std::printf("--- no END line: this journal was not written whole\n");
    return rc;
}

// <packet>.VIP: type, length, payload, the low half of the check sum.
int dump_vip(const Bytes& b) {
    using progress::RecordType;
    // Indexed by the type number as stored; numbers with no name here have "?".
    static const char* const names[] = {"?",
                                        "packet",
                                        "area begun",
                                        "?",
                                        "headers",
                                        "area done",
                                        "links saved",
                                        "netmail pending",
                                        "netmail done",
                                        "netmail cancelled",
                                        "area settled"};
    progress::RecordView r;
    // The step to the next record is the size of the view filled in by view_record, so r must not
    // be used to move on after a cut. Both cut cases return before that happens.
    for (std::size_t at = 0, n = 1; at < b.size(); at += r.size(), ++n) {
        switch (progress::view_record(b, at, r)) {
            case progress::RecordCut::too_short:
                std::printf("--- %zu bytes: a record cut short (the file ends before it)\n", b.size() - at);
                return 1;
            case progress::RecordCut::past_end:
                std::printf("--- record %zu: cut short (the file ends before it)\n", n);
                return 1;
            case progress::RecordCut::none:
                break;
        }
        const auto& p = r.payload;
        std::printf("record %zu: %s", n, r.type < std::size(names) ? names[r.type] : "?");
        // The type comes from the file and may match no case. The default then prints its number
        // and length, so an unknown record does not stop the listing.
        switch (static_cast<RecordType>(r.type)) {
            case RecordType::ident: {
                const progress::IdentRecord ident = progress::decode_ident(p);
                std::printf(" %s (first %llu bytes)", readable(ident.packet).c_str(),
                            static_cast<unsigned long long>(ident.hashed_length));
                break;
            }
            case RecordType::area_begin: {
                const progress::AreaBeginRecord begin = progress::decode_area_begin(p);
                std::printf(", area %d: .MES %llu bytes, .TX %llu bytes, last number %u", begin.area,
                            static_cast<unsigned long long>(begin.mes_length),
                            static_cast<unsigned long long>(begin.tx_length), begin.previous_high);
                break;
            }
            case RecordType::header_piece: {
                const progress::HeaderPieceRecord piece = progress::decode_header_piece(p);
                std::printf(", area %d: %u", piece.area, piece.count);
                // The count is what the record claims, entries what was decoded. Keeping to both
                // bounds stops the loop from reading past the vector when they differ.
                for (std::size_t k = 0; k < piece.count && k < piece.entries.size(); ++k) {
                    const progress::HeaderEntryRecord& e = piece.entries[k];
                    std::printf("\n    #%u from packet offset %llu, MSGID %d:%d/%d.%d %08X", e.msg_number,
                                static_cast<unsigned long long>(e.packet_offset), e.msgid.zone, e.msgid.net,
                                e.msgid.node, e.msgid.point, e.serial);
                }
                break;
            }
            case RecordType::area_done: {
                const progress::AreaDoneRecord done = progress::decode_area_done(p);
                std::printf(", area %d: %u headers stored, current high %u", done.area, done.stored, done.current_high);
                break;
            }
            case RecordType::links_saved:
                std::printf(", area %d", progress::decode_links_saved(p).area);
                break;
            case RecordType::net_pending: {
                const progress::NetPendingRecord pending = progress::decode_net_pending(p);
                std::printf(": packet offset %llu, %s", static_cast<unsigned long long>(pending.packet_offset),
                            readable(pending.temp).c_str());
                break;
            }
            // Both kinds carry the same payload, a packet offset, and differ only in the name
            // already printed.
            case RecordType::net_done:
            case RecordType::net_cancelled:
                std::printf(": packet offset %llu",
                            static_cast<unsigned long long>(progress::decode_net_offset(p).packet_offset));
                break;
            case RecordType::settled: {
                const progress::SettledRecord settled = progress::decode_settled(p);
                std::printf(", area %d: %u headers found", settled.area, settled.stored);
                break;
            }
            default:
                std::printf(" (type %u, %zu bytes)", r.type, p.size());
                break;
        }
        // The content is printed before the verdict, so a damaged record can still be looked at.
        // The listing stops after it, since its length, on which the next position depends, may be
        // wrong too.
        std::printf("%s\n", r.sound ? "" : "  -- wrong check sum: the file ends here for VeltoIn");
        if (!r.sound) return 1;
    }
    return 0;
}

// Help that was asked for goes to stdout with exit code 0; after a usage error the same text goes
// to stderr with 2.
void usage(std::FILE* to) {
    std::fputs(
        "usage: velto-dump [--show-password] [--raw] [--kludges] [KIND] FILE...\n"
        "         KIND: mes tx lnk pkt msg idx mid vip jnl (from the file's extension when left out)\n"
        "       velto-dump area DIR N [FIRST[-[LAST]]] [--kludges] [--lines N]\n"
        "       velto-dump --help | --version\n"
        "msg shows a stored message as it reads (--raw: one field per line); area shows\n"
        "the messages of area N in DIR (all, or the numbers FIRST to LAST). See velto-dump(1).\n",
        to);
}

// Takes what follows the last dot of the whole path, so "A.PKT" gives "pkt". For "dir.x/file" the
// result is "x/file", which main reports as an unknown kind.
std::string mode_of(const std::string& path) {
    std::size_t dot = path.rfind('.');
    if (dot == std::string::npos) return "";
    return lower(path.substr(dot + 1));
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args;
    bool raw = false;
    // Negative means that no limit was given; the area view then gets SIZE_MAX.
    long most_lines = -1;
    // Options may stand anywhere among the names. --help and --version act as soon as they are
    // reached, before later arguments are checked.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        }
        if (a == "--version") {
            std::printf("velto-dump (Velto) %d.%d\n", kVersionMajor, kVersionMinor);
            return 0;
        }
        if (a == "--show-password")
            show_password = true;
        else if (a == "--raw")
            raw = true;
        else if (a == "--kludges")
            show_kludges = true;
        else if (a == "--lines" && i + 1 < argc)
            most_lines = std::atol(argv[++i]);
        else if (a.size() > 1 && a[0] == '-' && a[1] == '-') {
            // Only two dashes make an option here: apart from -h, a word with one dash is taken as
            // a name. --lines as the last word, with no number after it, also ends up here.
            std::fprintf(stderr, "velto-dump: unknown option %s\n", a.c_str());
            usage(stderr);
            return 2;
        } else
            args.push_back(a);
    }
    if (args.empty()) {
        usage(stderr);
        return 2;
    }
    std::string first = lower(args[0]);
    if (first == "area") {
        Range range;
        if (args.size() < 3 || args.size() > 4 || (args.size() == 4 && !parse_range(args[3], range))) {
            usage(stderr);
            return 2;
        }
        return dump_area(args[1], std::atoi(args[2].c_str()), range,
                         most_lines < 0 ? SIZE_MAX : static_cast<std::size_t>(most_lines));
    }
    static const char* const modes[] = {"mes", "tx", "lnk", "pkt", "msg", "idx", "mid", "vip", "jnl"};
    // A first word equal to a kind, in either case, is the kind for all files. A file that bears
    // such a name can be given as "./msg", which does not match.
    bool forced = std::find_if(std::begin(modes), std::end(modes), [&](const char* m) { return first == m; }) !=
                  std::end(modes);
    std::size_t from = forced ? 1 : 0;
    // A kind with no file after it, as in "velto-dump pkt".
    if (from >= args.size()) {
        usage(stderr);
        return 2;
    }
    int rc = 0;
    for (std::size_t i = from; i < args.size(); ++i) {
        const std::string& path = args[i];
        std::string mode = forced ? first : mode_of(path);
        Bytes b;
        if (!load(path, b)) {
            std::fprintf(stderr, "velto-dump: %s: cannot be read (%s)\n", path.c_str(),
                         std::strerror(errno ? errno : EIO));
            // A file that cannot be read does not stop the run: the others are still shown, and
            // the failure is kept in the exit code.
            rc = 1;
            continue;
        }
        // The heading is printed only when several files were named, so the output for a single
        // file starts with its content.
        if (args.size() - from > 1) std::printf("=== %s\n", path.c_str());
        int r;
        if (mode == "mes") r = dump_mes(b);
        else if (mode == "tx") r = dump_tx(b);
        else if (mode == "lnk") r = dump_lnk(b);
        else if (mode == "pkt") r = dump_pkt(b);
        else if (mode == "msg")
            r = raw ? dump_msg_raw(b) : dump_msg(b);
        else if (mode == "idx") r = dump_idx(b);
        else if (mode == "mid")
            r = dump_mid(b);
        else if (mode == "vip")
            r = dump_vip(b);
        else if (mode == "jnl")
            r = dump_jnl(b);
        else {
            // Reported after the load, so a file that cannot be read gets that message first,
            // whatever its extension.
            std::fprintf(stderr,
                         "velto-dump: %s: unknown kind of file (give mes, tx, lnk, pkt, msg, idx, mid, vip or jnl)\n",
                         path.c_str());
            r = 1;
        }
        // One file with a problem is enough for exit code 1, and later files without one do not
        // reset it.
        if (r) rc = 1;
    }
    return rc;
}
