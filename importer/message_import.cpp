// The import pass: each area that received messages from the packet is
// opened once; its messages are read again at their offsets, filtered into
// text blocks and headers, checked against the area's MSGIDs and linked.
#include <algorithm>
#include <cstring>
#include <string>

#include "common/address.h"
#include "common/ascii.h"
#include "common/journal.h"
#include "common/ledger.h"
#include "common/links_in.h"
#include "common/log.h"
#include "common/msgbase.h"
#include "common/msgid_store.h"
#include "common/pointers.h"
#include "common/run.h"
#include "common/state.h"
#include "common/text.h"
#include "common/tracked.h"
#include "importer/importer.h"
#include "importer/progress.h"
#include "platform/platform.h"

namespace {

constexpr std::size_t kWrapColumn = 78;

// The run's: the high pointers, loaded for the first area that takes mail
// and saved at the end of the run.
struct RunState {
    bool hp_loaded = false;
    HighPointers hp;
};
RunState g_run;

// The area open for appending: set afresh when an area is opened.
struct AreaState {
    MsgArea* area = nullptr;         // import_areas' own, open on that area
    std::uint32_t current_high = 0;  // its last message number
    std::uint32_t next_text_block = 0;
    int dupe_count = 0;
    bool write_failed = false;
};
AreaState g_area;

// The message in hand: made afresh for every message.
struct MessageState {
    std::uint64_t offset = 0;  // in the packet: the key of its progress records
    std::uint64_t text_start = 0;
    std::uint32_t first_text_block = 0;
    NetAddress msgid_address, reply_address, origin, destination;
    std::uint32_t msgid_value = 0, reply_value = 0;
    std::string msgid_text;  // the first MSGID line's address and serial, as they came
    bool tear_seen = false, dupe_checked = false, decided = false;
    bool topt_seen = false, fmpt_seen = false;  // a point given by its own line
};

// What the import of one message gives back to its area.
struct MessageResult {
    bool imported = false;     // its blocks and header are written
    std::uint32_t number = 0;  // its number in the area
    NetAddress msgid_address;  // the MSGID its link record stands for
    std::uint32_t msgid_value = 0;
    std::string msgid_text;    // that MSGID's text, when worth keeping beside the record
};

// ------------------------------------------------------------- text blocks

void write_block(const char* text, std::size_t len) {
    if (g_area.write_failed) return;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text);
    std::uint8_t fixed[kTextBlockSize];
    if (len > 0 && (text[len - 1] == '*' || text[len - 1] == '|')) {
        std::memcpy(fixed, text, len);
        fixed[len - 1] = text[len - 1] == '*' ? '+' : '!';
        bytes = fixed;
    }
    if (g_area.area->append_text_bytes(bytes, len) != AppendResult::ok) {
        error_seen = 1;
        g_area.write_failed = true;
        return;
    }
    ++g_area.next_text_block;
}

// Drops every colour code "@X" and the two characters after it; a removal
// that brings a new "@X" together removes that one too.
std::size_t remove_colour_codes(char* p, std::size_t len) {
    std::size_t from = 0;
    for (;;) {
        std::size_t i = from;
        for (;;) {
            const void* at = i < len ? std::memchr(p + i, '@', len - i) : nullptr;
            if (!at) return len;
            i = static_cast<std::size_t>(static_cast<const char*>(at) - p);
            if (i + 1 < len && p[i + 1] == 'X') break;
            ++i;
        }
        std::size_t n = std::min<std::size_t>(4, len - i);
        std::memmove(p + i, p + i + n, len - i - n);
        len -= n;
        from = i > 0 ? i - 1 : 0;
    }
}

// The line in p (len bytes, writable) as one or more blocks.
void write_line_buf(char* p, std::size_t len) {
    for (;;) {
        len = remove_colour_codes(p, len);
        if (len <= kWrapColumn) {
            write_block(p, len);
            return;
        }
        std::size_t cut = ascii::wrap_point(std::string_view(p, len), kWrapColumn);
        if (cut == 0) cut = kWrapColumn;  // no break point: cut at 78, nothing lost
        write_block(p, cut);
        p += cut;
        len -= cut;
        if (len == 0) return;
    }
}

// --------------------------------------------------------------- dates

using ascii::scan_int;

bool scan_word(const char*& p, char* out, std::size_t size) {
    const char* q = p;
    while (ascii::is_blank(static_cast<unsigned char>(*q))) ++q;
    if (!*q) return false;
    std::size_t n = 0;
    while (*q && !ascii::is_blank(static_cast<unsigned char>(*q))) {
        if (n + 1 < size) out[n++] = *q;
        ++q;
    }
    out[n] = '\0';
    p = q;
    return true;
}

bool scan_char(const char*& p, char c) {
    if (*p != c) return false;
    ++p;
    return true;
}

int two_digits(int v) { return ((v % 100) + 100) % 100; }

// ------------------------------------------------------------- control lines

// The control lines that tell the import about a message (REPLYADDR is known
// but sets nothing).
enum class ControlLine { other, msgid, reply, replyaddr, intl, topt, fmpt };

ControlLine control_line_kind(const std::string& keyword) {
    static const struct {
        const char* keyword;
        ControlLine kind;
    } table[] = {{"MSGID:", ControlLine::msgid}, {"REPLY:", ControlLine::reply},
                 {"REPLYADDR", ControlLine::replyaddr}, {"INTL", ControlLine::intl},
                 {"TOPT", ControlLine::topt}, {"FMPT", ControlLine::fmpt}};
    for (const auto& row : table)
        if (ascii::equal_nocase(keyword.c_str(), row.keyword)) return row.kind;
    return ControlLine::other;
}

// The serial at the start of the last word (its blank skipped); false when
// it does not start with a hexadecimal digit.
bool read_serial(const std::string& last_word, std::uint32_t& out) {
    std::size_t i = last_word.empty() ? 0 : 1;
    std::uint32_t v = 0;
    bool any = false;
    for (; i < last_word.size(); ++i) {
        char c = last_word[i];
        int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (d < 0) break;
        v = (v << 4) | static_cast<std::uint32_t>(d);
        any = true;
    }
    if (any) out = v;
    return any;
}

std::int16_t read_point(const std::string& arg) {
    const char* p = arg.c_str();
    int v = 0;
    if (!scan_int(p, v)) v = 0;
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<unsigned>(v) & 0xFFFFu));
}

void control_line(const char* text, std::size_t len, MessageState& m) {
    const char* p = text + 1;
    const char* end = text + len;
    const char* k = p;
    while (p < end && !ascii::is_blank(static_cast<unsigned char>(*p))) ++p;
    std::string keyword(k, p);
    while (p < end && ascii::is_blank(static_cast<unsigned char>(*p))) ++p;
    const char* a = p;
    while (p < end && *p != '@' && !ascii::is_blank(static_cast<unsigned char>(*p))) ++p;
    std::string argument(a, p);
    std::string last_word;
    for (const char* q = end; q > text + 1;) {
        --q;
        if (ascii::is_blank(static_cast<unsigned char>(*q))) {
            last_word.assign(q, end);
            break;
        }
    }
    switch (control_line_kind(keyword)) {
    case ControlLine::msgid:
        if (m.msgid_text.empty()) {
            const char* t = end;
            while (t > a && ascii::is_blank(static_cast<unsigned char>(t[-1]))) --t;
            m.msgid_text.assign(a, t);
        }
        if (m.msgid_address.zone == 0) parse_address(argument.c_str(), m.msgid_address);
        read_serial(last_word, m.msgid_value);
        break;
    case ControlLine::reply:
        if (m.reply_address.zone == 0) parse_address(argument.c_str(), m.reply_address);
        read_serial(last_word, m.reply_value);
        break;
    case ControlLine::intl: {
        // INTL names nodes. Many writers put FMPT and TOPT before it, so a
        // point given by such a line stays.
        NetAddress to, from;
        parse_address(argument.c_str(), to);
        parse_address(last_word.c_str(), from);
        if (m.topt_seen) to.point = m.destination.point;
        if (m.fmpt_seen) from.point = m.origin.point;
        m.destination = to;
        m.origin = from;
        break;
    }
    case ControlLine::topt:
        m.destination.point = read_point(argument);
        m.topt_seen = true;
        break;
    case ControlLine::fmpt:
        m.origin.point = read_point(argument);
        m.fmpt_seen = true;
        break;
    default:
        break;
    }
}

bool starts_with(const PacketLine& l, const char* s) {
    std::size_t n = std::strlen(s);
    return l.len >= n && std::memcmp(l.text, s, n) == 0;
}

void fill_name(std::uint8_t& len_field, std::uint8_t* field, const char* name) {
    char buf[64];
    std::size_t n = 0;
    while (n < sizeof buf - 1 && name[n] != '\0') ++n;
    std::memcpy(buf, name, n);
    buf[n] = '\0';
    fix_name_case(buf);
    len_field = set_field_text(buf, field, 40);
}

// The netmail decision at the first text line: true when handed over.
bool netmail_decision(const ImportContext& ctx, PackedMessageHeader& ph, const MessageState& msg) {
    const Settings& s = *ctx.settings;
    const bool forward = !(msg.destination == s.bbs_address) || ascii::equal_nocase(ph.toUserName, s.sysop_name.c_str());
    // The files of netmail for the board's users or its sysop are theirs: no
    // netmail from outside may take them on.
    if ((ph.fixed.attribute & kAttrFileAttached) && msg.destination == s.bbs_address)
        (void)keep_received_for_board(s.attach_path, ph.subject);
    if (forward) {
        store_packed_netmail(ctx, s.mailer_out_path, ph, msg.offset, msg.text_start, msg.destination, msg.origin);
        return true;
    }
    const NetAddress& m = msg.msgid_address;
    if (m.zone != 0 && !same_node(m, s.bbs_address)) {
        const std::string addr = address_text(m);
        const std::size_t name_len = std::strlen(ph.fromUserName);
        if (addr.size() + name_len + 1 > 25) {
            char from[160];
            int n = std::snprintf(from, sizeof from, "From: %s, (%s)", ph.fromUserName, addr.c_str());
            write_line_buf(from, static_cast<std::size_t>(std::min<int>(n, sizeof from - 1)));
            write_line_buf(from, 0);
        } else {
            // Fits: name, blank and address are at most 25 characters here.
            ph.fromUserName[name_len] = ' ';
            std::memcpy(ph.fromUserName + name_len + 1, addr.c_str(), addr.size() + 1);
        }
    }
    return false;
}

// The MSGID text worth keeping for the message just imported: the one its
// link record stands for, when that record would give it back otherwise.
std::string msgid_text_to_keep(const MessageState& m) {
    if (m.msgid_value == 0 || m.msgid_text.empty()) return {};
    NetAddress a;
    std::string arg, last;
    const std::size_t blank = m.msgid_text.find_last_of(" \t");
    if (blank == std::string::npos) return {};
    last = m.msgid_text.substr(blank);
    std::size_t arg_end = m.msgid_text.find_first_of(" \t@");
    arg = m.msgid_text.substr(0, arg_end);
    parse_address(arg.c_str(), a);
    std::uint32_t serial = 0;
    if (!read_serial(last, serial) || serial != m.msgid_value) return {};
    if (m.msgid_address.zone != 0 && !(a == m.msgid_address)) return {};
    if (m.msgid_text == msgid_text_of(m.msgid_address, m.msgid_value)) return {};
    return m.msgid_text;
}

// The message at offset, its header read and the stream at its text. When it
// is imported its blocks and header are written and current_high raised.
MessageResult import_message(const ImportContext& ctx, PackedMessageHeader& ph, AreaKind kind,
                             std::uint64_t offset) {
    PacketStream& s = *ctx.stream;
    LinksIn& links = *ctx.links;
    const NetAddress& board = ctx.settings->bbs_address;
    MessageState m;
    m.offset = offset;
    m.text_start = s.tell();
    m.first_text_block = g_area.next_text_block;
    m.origin =
        NetAddress{0, static_cast<std::int16_t>(ph.fixed.origNet), static_cast<std::int16_t>(ph.fixed.origNode), 0};
    m.destination = NetAddress{board.zone, static_cast<std::int16_t>(ph.fixed.destNet),
                               static_cast<std::int16_t>(ph.fixed.destNode), board.point};

    PacketLine line;
    for (;;) {
        int r = read_packet_line(s, line);
        if (kind == AreaKind::trash && line.len > 0 && line.text[0] == '\x01') line.text[0] = '#';
        if (starts_with(line, " * Origin: ") || starts_with(line, "--- ") || starts_with(line, "___ "))
            m.tear_seen = true;
        if (m.tear_seen && starts_with(line, "SEEN-BY:")) {
            // dropped
        } else if (line.len > 0 && line.text[0] == '\x01') {
            control_line(line.text, line.len, m);
        } else {
            if (m.msgid_value != 0 && !m.dupe_checked) {
                const bool dupe = links.find(m.msgid_address, m.msgid_value) != 0;
                if (links.read_failed()) {
                    // Unknown whether it is a duplicate: the area stops here,
                    // and the packet is kept.
                    error_seen = 1;
                    g_area.write_failed = true;
                    s.reset_line();
                    return {};
                }
                if (dupe) {
                    ++g_area.dupe_count;
                    s.reset_line();
                    return {};
                }
                m.dupe_checked = true;
            }
            if (kind == AreaKind::netmail && !m.decided) {
                if (netmail_decision(ctx, ph, m)) {
                    s.reset_line();
                    return {};
                }
                m.decided = true;
            }
            write_line_buf(line.text, line.len);
        }
        if (r <= 0) break;
    }
    if (g_area.write_failed) {
        s.reset_line();
        return {};
    }
    MessageHeader h;
    build_message_header(ph, h, m.first_text_block, g_area.next_text_block - 1);
    if (m.reply_value != 0) {
        std::uint32_t n = links.find(m.reply_address, m.reply_value);
        if (links.read_failed()) {
            error_seen = 1;
            g_area.write_failed = true;
            s.reset_line();
            return {};
        }
        if (n != 0) h.reply_to = n;
    }
    s.reset_line();
    ctx.progress->message_queued(m.offset, m.msgid_address, m.msgid_value, h.msg_number);
    if (g_area.area->append_message_header(h) != AppendResult::ok) {
        error_seen = 1;
        g_area.write_failed = true;
        return {};
    }
    g_area.current_high = h.msg_number;
    MessageResult r{true, h.msg_number, m.msgid_address, m.msgid_value, {}};
    if (kind != AreaKind::trash) r.msgid_text = msgid_text_to_keep(m);
    return r;
}

std::uint64_t run_length(const AreaEntry* table, const AreaEntry& row, std::size_t i) {
    return routed_length(table, row, i);
}

}  // namespace

// ------------------------------------------------------------- public

void convert_packet_date(char* date) {
    int day = 0, year = 0, hour = 0, minute = 0, second = 0;
    char month[24] = "";
    char weekday[24];
    const char* p = date;
    int got = 0;
    // "%d %s %d %d:%d:%d"
    if (scan_int(p, day) && ++got && scan_word(p, month, sizeof month) && ++got && scan_int(p, year) && ++got &&
        scan_int(p, hour) && ++got && scan_char(p, ':') && scan_int(p, minute) && ++got && scan_char(p, ':') &&
        scan_int(p, second) && ++got) {
    }
    if (got < 6) {
        // "%s %d %s %d %d:%d:%d": with a leading weekday
        p = date;
        (void)(scan_word(p, weekday, sizeof weekday) && scan_int(p, day) && scan_word(p, month, sizeof month) &&
               scan_int(p, year) && scan_int(p, hour) && scan_char(p, ':') && scan_int(p, minute) &&
               scan_char(p, ':') && scan_int(p, second));
    }
    int mon = 1;
    for (int i = 0; i < 12; ++i)
        if (ascii::equal_nocase(month, platform::month_abbrev(i))) mon = i + 1;
    // "%m-%d-%y %H:%M:%S", two digits each
    const int v[6] = {mon, two_digits(day), two_digits(year), two_digits(hour), two_digits(minute), two_digits(second)};
    const char sep[6] = {'-', '-', ' ', ':', ':', '\0'};
    for (int i = 0; i < 6; ++i) {
        date[i * 3] = static_cast<char>('0' + v[i] / 10);
        date[i * 3 + 1] = static_cast<char>('0' + v[i] % 10);
        date[i * 3 + 2] = sep[i];
    }
}

void build_message_header(const PackedMessageHeader& ph, MessageHeader& h, std::uint32_t first_block,
                          std::uint32_t last_block) {
    h = MessageHeader{};
    char date[20];
    std::memcpy(date, ph.dateTime, sizeof date);
    date[19] = '\0';
    convert_packet_date(date);
    fill_name(h.from_len, h.from_name.data(), ph.fromUserName);
    fill_name(h.to_len, h.to_name.data(), ph.toUserName);
    h.private_flag = ph.fixed.attribute != 0 ? 'Y' : 'N';
    h.date_len = 8;
    std::memcpy(h.date.data(), date, 8);
    h.time_len = 8;
    std::memcpy(h.time.data(), date + 9, 8);
    h.first_block = first_block;
    h.last_block = last_block;
    h.subject_len = set_field_text(ph.subject, h.subject.data(), 50);
    h.deleted_flag = 'N';
    h.flag_163 = 'N';
    h.flag_166 = 'Y';
    h.flag_170 = 'N';
    h.export_flag = 'N';
    h.msg_number = g_area.current_high + 1;
    h.reply_to = 0;
}

ImportResult import_areas(const ImportContext& ctx, AreaEntry* table) {
    ImportResult result;
    if (!table) return result;
    PacketStream& s = *ctx.stream;
    const std::string& base = ctx.settings->msg_base_path;
    LinksIn& links = *ctx.links;
    int max_area = 0;
    for (const AreaEntry* r = table; r->number != 0; ++r) max_area = std::max<int>(max_area, r->number);
    // The progress log sees each piece of appends before it is written.
    MsgArea area([&ctx](bool headers, std::uint64_t offset, const std::uint8_t* data, std::size_t n) {
        return ctx.progress->observe_append(headers, offset, data, n);
    });

    for (AreaEntry* row = table; row->number != 0; ++row) {
        if (!row->msg_offsets || row->msg_offsets[0] == 0) continue;
        const AreaKind kind = ascii::equal_nocase(row->tag, "NETMAIL") ? AreaKind::netmail
                              : ascii::equal_nocase(row->tag, "TRASH") ? AreaKind::trash
                                                                 : AreaKind::echo;
        if (!g_run.hp_loaded) {
            if (g_run.hp.load(max_area) != PointersLoad::loaded) end_program(1);  // logged
            g_run.hp_loaded = true;
        }
        if (ctx.progress->area_unsettled(row->number)) {
            // An earlier import into it could not be checked: filing more
            // now could file some of its messages twice.
            log_fmt(LOG_ERROR, "Area# %u (%s): an import stopped earlier could not be checked ... skipping.",
                    static_cast<unsigned>(row->number), row->tag);
            error_seen = 1;
            continue;
        }
        if (area.open(base, row->number, "rb+") != AreaOpen::opened) {
            error_seen = 1;
            log_fmt(LOG_ERROR, "Error opening area# %u (%s) ... skipping.", static_cast<unsigned>(row->number),
                    row->tag);
            continue;
        }
        const std::uint32_t previous_high = area.last_number();
        g_area = AreaState{};
        g_area.area = &area;
        g_area.current_high = previous_high;
        if (area.begin_append(true) == AppendResult::ok) {
            g_area.next_text_block = area.next_text_block();
        } else {
            error_seen = 1;
            g_area.write_failed = true;
        }

        int imported = 0;
        bool refused = false;
        bool begun = false;  // its progress record is written
        for (std::size_t i = 0; !g_area.write_failed && row->msg_offsets[i] != 0; ++i) {
            // A safe point: what this area has taken so far is finished as
            // usual below; the rest of the packet waits for the next run.
            if (stop_requested()) {
                result.stopped = true;
                break;
            }
            // Filed by an earlier run: in the base already, so a duplicate.
            if (const progress::Done* d = ctx.progress->done_at(row->msg_offsets[i])) {
                if (*d == progress::Done::filed) ++g_area.dupe_count;
                continue;
            }
            if (!begun) {
                const AppendExtent e = area.append_extent();
                if (!ctx.progress->area_begin(row->number, e.mes_begin, e.tx_begin, previous_high)) break;
                begun = true;
            }
            s.seek(row->msg_offsets[i], run_length(table, *row, i));
            PackedMessageHeader ph;
            if (read_packed_header(s, ph) != 1) {
                // The routing pass read it whole: the file changed since. A
                // header that cannot be read is neither filed nor handed on.
                error_seen = 1;
                continue;
            }
            s.reset_line();
            if (kind == AreaKind::echo) {
                PacketLine area_line;
                if (read_packet_line(s, area_line) == 0) continue;  // no text after the AREA: line
            }
            if (links.full()) {
                // The window's new slots are taken: its messages go to the
                // files, its records after them, and a new window holds
                // them all for the messages still to come.
                if (area.flush_appends() != AppendResult::ok) {
                    error_seen = 1;
                    break;
                }
                if (begun && !ctx.progress->checkpoint(area)) break;
                if (links.save() != LinksSave::saved) {
                    refused = true;
                    break;
                }
            }
            if (links.open(row->number, row->msg_count - static_cast<std::int32_t>(i)) != LinksOpen::opened) {
                refused = true;
                break;
            }
            const MessageResult m = import_message(ctx, ph, kind, row->msg_offsets[i]);
            if (m.imported) {
                ++imported;
                links.add(m.msgid_address, m.msgid_value, m.number);
                links.add_msgid_text(m.number, m.msgid_text);
            }
        }
        // What the appends hold goes out before the area is summed up: only
        // messages whose header reached the file count as imported.
        if (area.flush_appends() != AppendResult::ok) {
            error_seen = 1;
            imported = static_cast<int>(area.appended_headers_stored());
            g_area.current_high = previous_high + area.appended_headers_stored();
        }
        // Synced before anything claims them: only then are they counted as
        // filed, and only then may their link records be saved.
        const bool claimed = !begun || ctx.progress->area_end(area, area.appended_headers_stored(), g_area.current_high);
        if (imported > 0 || g_area.dupe_count > 0)
            log_fmt(LOG_NORMAL, "Base#: %3d Areatag: %-8.8s Messages: %3d Dupes: %3d HiMsg: %6ld", row->number,
                    row->tag, imported, g_area.dupe_count, static_cast<long>(static_cast<std::int32_t>(g_area.current_high)));
        area.close();
        g_area.area = nullptr;
        if (area.write_failed()) {
            // The packet is kept: a message that is not in the base must not
            // leave a link record that would make it a duplicate next time.
            error_seen = 1;
            g_area.current_high = previous_high + area.appended_headers_stored();
            links.discard_above(row->number, g_area.current_high);
        }
        if (!claimed) links.discard_above(row->number, previous_high);
        if (row->number >= 1 && row->number <= g_run.hp.count()) {
            // Messages an earlier run of this packet filed count as just filed.
            std::uint32_t high = g_run.hp[row->number];
            while (high != previous_high && ctx.progress->filed_number(row->number, high + 1)) ++high;
            if (high == previous_high) g_run.hp[row->number] = claimed ? g_area.current_high : previous_high;
        }
        if (refused) {
            error_seen = 1;
            return result;
        }
        // A link file that cannot be written keeps the packet; the links are
        // tried again at the next switch.
        if (links.save() != LinksSave::saved)
            error_seen = 1;
        else if (begun && claimed)
            ctx.progress->links_saved(row->number);
        if (result.stopped) return result;
    }
    return result;
}

void save_high_pointers_if_loaded() {
    if (!g_run.hp_loaded) return;
    switch (g_run.hp.save()) {
        case PointersSave::saved:
            break;
        case PointersSave::not_staged:
            not_saved(kPointersFileName);
        case PointersSave::not_written:
            end_program(1);  // logged
    }
    g_run.hp_loaded = false;
}

void reset_importer_state() {
    g_run.hp.release();
    g_run.hp_loaded = false;
    g_area = AreaState{};
    reset_route_state();
}
