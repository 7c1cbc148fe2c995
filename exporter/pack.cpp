// Message packing: one message of the base becomes a packed message in the
// outbound packet, a stored netmail message for this board, or a rejection.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/address.h"
#include "common/ascii.h"
#include "common/links_out.h"
#include "common/log.h"
#include "common/msgbase.h"
#include "common/pointers.h"
#include "common/state.h"
#include "common/stored_msg.h"
#include "common/text.h"
#include "common/tracked.h"
#include "exporter/export.h"
#include "platform/platform.h"

namespace {

// Real tossers move a whole packet aside when a name in it is longer than
// the packet format's 35 characters, so longer names are cut when written.
constexpr std::size_t kPackedNameMax = 35;
// Up to 8 bytes of a fixed field, ending early at a NUL, as a C string in out.
void fixed8(const std::uint8_t* p, char (&out)[9]) {
    int i = 0;
    for (; i < 8 && p[i]; ++i) out[i] = static_cast<char>(p[i]);
    out[i] = '\0';
}

void copy_field(char* dest, std::size_t dest_size, const std::string& s) {
    std::size_t n = s.size() < dest_size - 1 ? s.size() : dest_size - 1;
    std::memcpy(dest, s.data(), n);
    dest[n] = '\0';
}

// A formatted kludge or tail line is cut after this many characters.
constexpr std::size_t kLineCut = 159;

// The text stream stands at the message's first block; false when that
// block cannot be reached (a first_block of 0 or a failed seek).
bool position_text(std::FILE* text, std::uint32_t first_block) {
    if (!text || first_block == 0) return false;
    off_t at = static_cast<off_t>(first_block - 1) * static_cast<off_t>(kTextBlockSize);
    // Texts usually follow one another: no seek then (the driver seeked once at open,
    // so the stream knows its offset without asking the kernel).
    if (ftello(text) == at && !std::ferror(text)) {
        std::clearerr(text);
        return true;
    }
    return fseeko(text, at, SEEK_SET) == 0;
}

// Reads the next block of the run into line: false when no block could be
// read (none left of its own, the end of the file, or a read error).
bool next_block(TextRun& run, char* line) {
    line[0] = '\0';
    if (!run.text || run.readable == 0) return false;
    const int before = run.area->read_error();
    int r = run.area->read_text_block(line);
    if (run.area->read_error() != before) {
        run.failed = true;
        return false;
    }
    --run.readable;
    return !(r == -1 && line[0] == '\0');
}

enum class Range { own, rejected, unreadable };

// The blocks a message may read are its own. Texts are appended in order,
// so they end before the next message's first block (when that lies after
// it) and at the end of the text file, and they never hold the previous
// message's first block. A range reaching further is read only up to there
// (end: its last readable block); one that runs backwards, starts past the
// file or where the previous text starts is rejected, logged.
Range own_text_range(MsgArea& area, const char* tag, const MessageHeader& header, std::uint64_t& end) {
    const std::uint64_t first = header.first_block;
    const std::uint64_t last = header.last_block;
    end = last;
    if (first == 0 || last + 1 == first) return Range::own;  // no block to read / no text
    const long number = static_cast<long>(static_cast<std::int32_t>(header.msg_number));
    auto reject = [&](const char* why) {
        log_fmt(LOG_ERROR, "Message #%ld in %s claims text blocks %lu to %lu, %s ... not sent.", number, tag,
                static_cast<unsigned long>(first), static_cast<unsigned long>(last), why);
        return Range::rejected;
    };
    if (last < first) return reject("which run backwards");
    const std::uint64_t blocks = area.text_file_blocks(last);
    if (first > blocks) return reject("past the end of its text file");
    end = std::min<std::uint64_t>(last, blocks);
    MessageHeader before, after;
    const int got = area.neighbour_headers(&before, &after);
    // A neighbour that could not be read (now, or when the reader was put
    // on its first record) cannot bound the range.
    if (area.read_error() != 0) return Range::unreadable;
    auto has_text = [](const MessageHeader& h) { return h.first_block != 0 && h.first_block <= h.last_block; };
    if ((got & 2) && has_text(after) && after.first_block > first && after.first_block <= end)
        end = after.first_block - 1;
    if ((got & 1) && has_text(before) && before.first_block >= first && before.first_block <= end) {
        if (before.first_block == first) return reject("where another message's text starts");
        end = before.first_block - 1;
    }
    return Range::own;
}

// A range the budget would have read past the message's own blocks.
void log_cut_range(const char* tag, const MessageHeader& header, std::uint64_t end) {
    log_fmt(LOG_ERROR, "Message #%ld in %s claims text blocks %lu to %lu; its own text ends at block %lu: cut there.",
            static_cast<long>(static_cast<std::int32_t>(header.msg_number)), tag,
            static_cast<unsigned long>(header.first_block), static_cast<unsigned long>(header.last_block),
            static_cast<unsigned long>(end));
}

// "%08lX", as printf writes it: every message has a MSGID line, so it is
// put together without a format string.
void append_hex8(std::string& out, std::uint32_t v) {
    char b[8];
    for (int i = 7; i >= 0; --i, v >>= 4) b[i] = "0123456789ABCDEF"[v & 0xF];
    out.append(b, sizeof b);
}

// Reads up to three numbers as "%d<sep>%d<sep>%d" would: the separator
// exactly between them; the first mismatch ends the reading, later fields
// keep their values.
void scan_numbers(const char* p, char sep, int* const (&fields)[3]) {
    // The form the board writes, "nn<sep>nn<sep>nn", read straight off.
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (digit(p[0]) && digit(p[1]) && p[2] == sep && digit(p[3]) && digit(p[4]) && p[5] == sep && digit(p[6]) &&
        digit(p[7]) && !digit(p[8])) {
        for (int i = 0; i < 3; ++i) *fields[i] = (p[3 * i] - '0') * 10 + (p[3 * i + 1] - '0');
        return;
    }
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            if (*p != sep) return;
            ++p;
        }
        if (!ascii::scan_int(p, *fields[i])) return;
    }
}

}  // namespace

namespace {

// "\1<kludge>: z:n/f[.p] " and "SSSSSSSS\r": the two halves of a MSGID or
// REPLY line.
void append_kludge_origin(std::string& out, const char* kludge, const NetAddress& origin) {
    out.push_back('\1');
    out.append(kludge);
    out.append(": ");
    append_address(out, origin);
    out.push_back(' ');
}

void append_serial_end(std::string& out, std::uint32_t serial) {
    append_hex8(out, serial);
    out.push_back('\r');
}

}  // namespace

void point_format_msgid(std::string& out, const char* kludge, const LinkRecord& r) {
    append_kludge_origin(out, kludge, r.origin);
    append_serial_end(out, r.serial);
}

void Packer::append_msgid(std::string& out, const LinkRecord& r) {
    // A run's own messages share one origin: its text is made once.
    if (msgid_head.empty() || !(r.origin == msgid_origin)) {
        msgid_head.clear();
        append_kludge_origin(msgid_head, "MSGID", r.origin);
        msgid_origin = r.origin;
    }
    out.append(msgid_head);
    append_serial_end(out, r.serial);
}

Packer::Packer(const Settings& s) : mailer_out_path(s.mailer_out_path) {
    // The lines every message of the run ends with, built once.
    append_format(pid_line, kLineCut, "%cPID: %s v%d.%d\r", 1, kProductWord, kVersionMajor, kVersionMinor);
    append_format(net_tail, kLineCut, "--- %s v%d.%d\r", kProductWord, kVersionMajor, kVersionMinor);
    append_format(net_tail, kLineCut, " * Origin: %s\r", s.origin_text.substr(0, 70).c_str());
    echo_tail = net_tail;
    const NetAddress& bbs = s.bbs_address;
    append_format(echo_tail, kLineCut, "SEEN-BY: %d/%d\r", bbs.net, bbs.node);
    // Each system puts itself in PATH (FTS-0004); the hub adds itself.
    append_format(echo_tail, kLineCut, "%cPATH: %d/%d\r", 1, bbs.net, bbs.node);
}

ExportRun::ExportRun(const Settings& s)
    : settings(s), packer(s), packet(s.pkt_password), links(s.msg_base_path, s.link_history, s.bbs_address) {}

namespace {

// The packed date and time into buf (19 characters and a NUL), built in
// place: every message has one.
void put_packed_date_time(const std::uint8_t* date8, const std::uint8_t* time8, char (&buf)[20]) {
    char date[9], time[9];
    fixed8(date8, date);
    fixed8(time8, time);
    for (char* c = date; *c; ++c)
        if (*c == '/' || *c == '.') *c = '-';
    int month = 1, day = 1, year = 1, hour = 0, minute = 0, second = 0;
    int* date_fields[3] = {&month, &day, &year};
    int* time_fields[3] = {&hour, &minute, &second};
    scan_numbers(date, '-', date_fields);
    scan_numbers(time, ':', time_fields);
    // A value that cannot be shown in its two columns (or a month without a
    // name) takes its default, so the field keeps its 19 characters.
    if (month < 1 || month > 12) month = 1;
    if (day < 0 || day > 99) day = 1;
    if (hour < 0 || hour > 99) hour = 0;
    if (minute < 0 || minute > 99) minute = 0;
    if (second < 0 || second > 99) second = 0;
    if (year < 0) year = 1;
    year %= 100;
    // "%02d %s %02d  %02d:%02d:%02d", every number in 0..99 by now.
    const char* mon = platform::month_abbrev(month - 1);
    auto two = [](char* p, int v) {
        p[0] = static_cast<char>('0' + v / 10);
        p[1] = static_cast<char>('0' + v % 10);
    };
    two(buf, day);
    buf[2] = ' ';
    std::memcpy(buf + 3, mon, 3);
    buf[6] = ' ';
    two(buf + 7, year);
    buf[9] = ' ';
    buf[10] = ' ';
    two(buf + 11, hour);
    buf[13] = ':';
    two(buf + 14, minute);
    buf[16] = ':';
    two(buf + 17, second);
    buf[19] = '\0';
}

}  // namespace

std::string packed_date_time(const std::uint8_t* date8, const std::uint8_t* time8) {
    char buf[20];
    put_packed_date_time(date8, time8, buf);
    return std::string(buf, 19);
}

bool split_name_address(std::string& name, std::string& address_text) {
    std::size_t colon = name.find(':');
    if (colon == std::string::npos) return false;
    std::size_t i = colon;
    while (i > 0 && name[i - 1] >= '0' && name[i - 1] <= '9') --i;
    if (i == 0) {
        // The zone digits reach back to the start: no separator, the whole
        // name is the address text.
        address_text = name;
    } else {
        std::size_t sep = i - 1;
        address_text = name.substr(sep + 1);
        name.erase(sep);
    }
    fix_name_case(name);
    return true;
}

void break_lines(char* text, std::size_t size, std::int32_t& budget) {
    char* const end = text + size;
    for (char* p = text; budget >= 0; ++p) {
        p = static_cast<char*>(std::memchr(p, 1, static_cast<std::size_t>(end - p)));
        if (!p) return;
        *p = '\r';
        if (--budget == 0) return;
    }
}

namespace {

// What a text line is taken as: every line, or only those with text (a
// stored message has no empty lines).
enum class EmptyLines { kept, dropped };

// The text blocks of the run, each one's line (its 0x01 bytes made line ends
// by break_lines) appended to body with its CR, until the budget runs out, an
// old tear line comes, the message's own blocks or the file end, or a read
// fails (run.failed: what was taken must not be used).
//
// The blocks come in pieces of up to kTextPiece blocks, never more than the
// budget can still take; where a piece comes up short the file ended, and
// the text ends as a read of one block at a time would end it: a part block
// is still taken when it has text, nothing after it. Each line goes from the
// piece into body once: its length, the tear line check and the line breaks
// are all done there.
void take_text_blocks(Packer& packer, TextRun& run, EmptyLines empty) {
    std::string& body = packer.body;
    body.clear();
    if (!run.text || std::feof(run.text)) return;
    std::uint8_t* piece = packer.text_piece;
    constexpr std::size_t kTextPiece = Packer::kTextPiece;
    bool more = true;
    while (more && run.budget >= 0) {
        if (run.readable == 0) {
            run.stopped_short = true;
            return;
        }
        const std::size_t want = static_cast<std::size_t>(
            std::min<std::uint64_t>({kTextPiece, static_cast<std::uint64_t>(run.budget) + 1, run.readable}));
        const platform::ReadResult r = platform::read_stream(run.text, piece, want * kTextBlockSize);
        if (r.failed()) {
            run.area->note_text_read_error();
            run.failed = true;
            return;
        }
        const std::size_t got = r.got;
        if (!r.whole()) {
            more = false;
            // Only the end of the file may cut a text short.
            const off_t at = ftello(run.text);
            if (at < 0 || file_length(run.text) > static_cast<std::uint64_t>(at)) {
                errno = EIO;
                run.area->note_text_read_error();
                run.failed = true;
                return;
            }
            // The part block reads as if the file went on in zeros.
            std::memset(piece + got, 0, kTextBlockSize - got % kTextBlockSize);
        }
        run.readable -= want;
        for (std::size_t at = 0; at < got && run.budget >= 0; at += kTextBlockSize) {
            const char* text = reinterpret_cast<const char*>(piece + at + 1);
            const std::size_t n = text_block_length(piece + at);
            if (n == 0 && got - at < kTextBlockSize) break;
            --run.budget;
            if (n >= 4 && (std::memcmp(text, "--- ", 4) == 0 || std::memcmp(text, "___ ", 4) == 0)) return;
            if (n == 0 && empty == EmptyLines::dropped) continue;
            const std::size_t line = body.size();
            body.append(text, n);
            break_lines(body.data() + line, n, run.budget);
            body.push_back('\r');
        }
    }
}

}  // namespace

void reject_message(const char* tag, const MessageHeader& header, const char* from, const char* to) {
    log_fmt(LOG_ERROR, "Rejecting message #%ld in %s ('%s' to '%s').\n",
            static_cast<long>(static_cast<std::int32_t>(header.msg_number)), tag, from, to);
}

PackResult pack_message(ExportRun& export_run, const char* tag, const MessageHeader& header) {
    const NetAddress& bbs_address = export_run.settings.bbs_address;
    const NetAddress& hub_address = export_run.settings.hub_address;
    Packer& packer = export_run.packer;
    const bool is_netmail = ascii::equal_nocase(tag, "NETMAIL");
    std::uint64_t end = 0;
    MsgArea& area = export_run.msg_area;
    const Range range = own_text_range(area, tag, header, end);
    if (range == Range::rejected) return PackResult::rejected;
    if (range == Range::unreadable) return PackResult::unreadable;
    TextRun run;
    // The budget is the header's own (its 0x01 breaks reach past its own
    // blocks as the board counts them); only what is read stops at `end`.
    run.budget = static_cast<std::int32_t>(
        std::min<std::uint64_t>(std::uint64_t{header.last_block} - header.first_block, 0x7FFFFFFF));
    if (header.first_block == 0 || std::uint64_t{header.last_block} + 1 == header.first_block) run.budget = -1;
    run.readable = header.first_block != 0 && end >= header.first_block ? end - header.first_block + 1 : 0;
    run.area = &area;
    run.text = area.text_file();
    if (!position_text(run.text, header.first_block)) run.text = nullptr;  // nothing of this message can be read

    PackedMessageHeader pm;
    pm.fixed.msgType = 2;
    pm.fixed.origNode = static_cast<std::uint16_t>(bbs_address.node);
    pm.fixed.origNet = static_cast<std::uint16_t>(bbs_address.net);
    pm.fixed.cost = 0;
    pm.fixed.attribute = (header.private_flag == 'Y' || header.private_flag == 'y' || is_netmail) ? 1 : 0;

    std::string to = field_text(header.to_len, header.to_name.data(), header.to_name.size());
    std::string from = field_text(header.from_len, header.from_name.data(), header.from_name.size());
    std::string subject = field_text(header.subject_len, header.subject.data(), header.subject.size());
    const std::string from_as_read = from;
    put_packed_date_time(header.date.data(), header.time.data(), pm.dateTime);
    copy_field(pm.subject, sizeof pm.subject, subject);

    std::string address_text;
    const bool has_address = split_name_address(to, address_text);

    NetAddress destination;
    char line[kTextBlockSize + 2];
    if (is_netmail) {
        bool ok = false;
        if (has_address) {
            ok = parse_address(address_text.c_str(), destination) == 1;
        } else {
            // The first non-empty line must name the destination: "To: z:n/f".
            // It is not copied, nor are the empty lines before it.
            for (;;) {
                if (run.budget <= 0 || !next_block(run, line)) break;
                --run.budget;
                if (line[0] == '\0') continue;
                const char* colon = std::strchr(line, ':');
                if (!colon) break;
                std::string key(line, static_cast<std::size_t>(colon - line));
                if (!ascii::equal_nocase(key.c_str(), "To")) break;
                const char* v = colon + 1;
                while (*v == ' ' || *v == '\t') ++v;
                std::string value;
                while (*v && *v != ' ' && *v != '\t') value.push_back(*v++);
                ok = parse_address(value.c_str(), destination) == 1;
                break;
            }
        }
        if (run.failed) return PackResult::unreadable;
        if (!ok) {
            reject_message(tag, header, from_as_read.c_str(), to.c_str());
            return PackResult::rejected;
        }
    }

    std::string unused;
    if (from.find(':') != std::string::npos) (void)split_name_address(from, unused);
    copy_field(pm.toUserName, sizeof pm.toUserName, to);
    copy_field(pm.fromUserName, sizeof pm.fromUserName, from);

    if (is_netmail) {
        pm.fixed.destNode = static_cast<std::uint16_t>(destination.node);
        pm.fixed.destNet = static_cast<std::uint16_t>(destination.net);
    } else {
        pm.fixed.destNode = static_cast<std::uint16_t>(hub_address.node);
        pm.fixed.destNet = static_cast<std::uint16_t>(hub_address.net);
    }

    if (is_netmail && same_node(destination, bbs_address)) {
        if (!run.text) run.budget = -1;
        const PackResult stored = store_netmail(export_run, pm, destination, run);
        if (stored == PackResult::unreadable) return stored;
        if (run.stopped_short) log_cut_range(tag, header, end);
        return stored;
    }

    // A message is never sent without its MSGID: past the window's new slots
    // it waits for the next run.
    if (!export_run.links.room_for(header.msg_number)) return PackResult::no_link_room;
    // The text is read whole before anything of the message is made: one
    // that cannot be read takes no MSGID and leaves no trace in the packet.
    take_text_blocks(packer, run, EmptyLines::kept);
    if (run.failed) return PackResult::unreadable;
    if (run.stopped_short) log_cut_range(tag, header, end);
    const LinkRecord* msgid = export_run.links.for_message(header.msg_number, export_run.pointers.serial());
    const LinkRecord* reply = export_run.links.for_reply(header.reply_to);

    std::string& out = packer.out;
    out.clear();
    std::uint8_t fixed[kPackedFixedSize];
    encode_packed_fixed(pm.fixed, std::span<std::uint8_t, kPackedFixedSize>(fixed));
    out.append(reinterpret_cast<const char*>(fixed), sizeof fixed);
    out.append(pm.dateTime);
    out.push_back('\0');
    out.append(pm.toUserName, std::min(std::strlen(pm.toUserName), kPackedNameMax));
    out.push_back('\0');
    out.append(pm.fromUserName, std::min(std::strlen(pm.fromUserName), kPackedNameMax));
    out.push_back('\0');
    out.append(pm.subject);
    out.push_back('\0');

    if (!is_netmail) {
        out.append("AREA:");
        out.append(tag);
        out.push_back('\r');
    }
    if (msgid && msgid->serial != 0) {
        packer.append_msgid(out, *msgid);
        if (reply && reply->serial != 0) {
            // The answered message's MSGID as it arrived, when it came in
            // another form than its record gives back (FTS-0009).
            const std::string arrived = export_run.links.msgid_text_for(header.reply_to, reply->serial);
            if (!arrived.empty())
                append_format(out, kLineCut, "%cREPLY: %s\r", 1, arrived.c_str());
            else
                point_format_msgid(out, "REPLY", *reply);
        }
    }
    if (is_netmail && destination.zone != bbs_address.zone)
        append_format(out, kLineCut, "%cINTL %d:%d/%d %d:%d/%d\r", 1, destination.zone, destination.net,
                      destination.node, bbs_address.zone, bbs_address.net, bbs_address.node);
    if (hub_address.point != 0 || destination.point != 0)
        append_format(out, kLineCut, "%cTOPT %d\r", 1, is_netmail ? destination.point : hub_address.point);
    if (bbs_address.point != 0) append_format(out, kLineCut, "%cFMPT %d\r", 1, bbs_address.point);
    out.append(packer.pid_line);
    out.append(packer.body);

    out.append(is_netmail ? packer.net_tail : packer.echo_tail);
    out.push_back('\0');
    if (export_run.packet.write(out.data(), out.size()) != PacketResult::ok) return PackResult::write_failed;
    return PackResult::sent;
}

PackResult store_netmail(ExportRun& export_run, PackedMessageHeader& header, const NetAddress& destination,
                         TextRun& run) {
    const NetAddress& bbs_address = export_run.settings.bbs_address;
    Packer& packer = export_run.packer;
    header.fixed.attribute = static_cast<std::uint16_t>(header.fixed.attribute | kAttrKillSent | kAttrLocal);
    const StoredMessageHeader sh =
        stored_header_of(header, header.subject, bbs_address, destination, header.fixed.attribute);

    // The text first: one that cannot be read leaves no file and no line.
    // Empty blocks give no empty lines here.
    take_text_blocks(packer, run, EmptyLines::dropped);
    if (run.failed) return PackResult::unreadable;

    StoredMessageWriter w;
    if (!begin_stored_message(w, packer.mailer_out_path)) {
        log_fmt(LOG_ERROR, "Can't open output file: %s ... Ignoring message.", w.name.c_str());
        return PackResult::not_stored;
    }
    log_fmt(LOG_NORMAL, "Outputing netmail for %s (%d:%d/%d.%d) to %s", header.toUserName, destination.zone,
            destination.net, destination.node, destination.point, w.name.c_str());

    std::string& out = packer.out;
    out.clear();
    std::uint8_t raw[kStoredHeaderSize];
    encode_stored_header(sh, std::span<std::uint8_t, kStoredHeaderSize>(raw));
    out.append(reinterpret_cast<const char*>(raw), sizeof raw);
    append_format(out, kLineCut, "%cINTL %d:%d/%d %d:%d/%d\r", 1, destination.zone, destination.net, destination.node,
                  bbs_address.zone, bbs_address.net, bbs_address.node);
    if (destination.point != 0) append_format(out, kLineCut, "%cTOPT %d\r", 1, destination.point);
    if (bbs_address.point != 0) append_format(out, kLineCut, "%cFMPT %d\r", 1, bbs_address.point);
    packer.append_msgid(out, LinkRecord{bbs_address, export_run.pointers.serial().take()});
    out.append(packer.pid_line);
    out.append(packer.body);
    out.append(packer.net_tail);
    out.push_back('\0');
    out.push_back('\0');
    stored_write(w, out.data(), out.size());
    std::string picked = w.name;
    if (!finish_stored_message(w, packer.mailer_out_path)) {
        log_fmt(LOG_ERROR, "Can't write output file: %s ... the message waits for the next run.",
                picked.c_str());
        return PackResult::not_stored;
    }
    if (w.name != picked) log_fmt(LOG_NORMAL, "%s appeared meanwhile; netmail written to %s", picked.c_str(), w.name.c_str());
    return PackResult::sent;
}
