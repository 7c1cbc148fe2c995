// The import pass: each area that received messages from the packet is
// opened once; its messages, as the routing pass read them, are checked
// against the area's MSGIDs, their text lines read again and filtered into
// text blocks, and a header written and linked.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "common/address.h"
#include "common/ascii.h"
#include "common/ledger.h"
#include "common/links_in.h"
#include "common/log.h"
#include "common/msgbase.h"
#include "common/msgid_store.h"
#include "common/pointers.h"
#include "common/run.h"
#include "common/text.h"
#include "common/tracked.h"
#include "importer/importer.h"
#include "importer/progress.h"
#include "platform/platform.h"

namespace {

constexpr std::size_t kWrapColumn = 78;

// What the import of one message gives back to its area.
enum class Outcome {
    imported,         // its blocks and header are written
    dropped,          // a duplicate, a hand-over, or nothing to import
    handover_failed,  // netmail that could not be handed over: the packet stays
    unreadable,       // its text could not be read again whole: the packet stays
    failed,           // the area cannot take it (or more): the packet stays
};
struct MessageResult {
    Outcome outcome = Outcome::dropped;
    std::uint32_t number = 0;  // its number in the area
    NetAddress msgid_address;  // the MSGID its link record stands for
    std::uint32_t msgid_value = 0;
    std::string msgid_text;    // that MSGID's text, when worth keeping beside the record
};

// How the import takes a line of a message's text. Trash keeps control
// lines as text ("#" for the ^A); SEEN-BY lines after the tear or origin
// line are dropped.
enum class LineKind { text, control, dropped };

LineKind classify_line(PacketLine& line, AreaKind kind, bool& tear_seen) {
    if (line.len == 0) return LineKind::text;
    const char* t = line.data();
    const auto starts = [&](std::string_view p) {
        return line.len >= p.size() && std::memcmp(t, p.data(), p.size()) == 0;
    };
    // Each prefix that means something opens with its own byte.
    switch (t[0]) {
    case '\x01':
        if (kind != AreaKind::trash) return LineKind::control;
        line.own();
        line.text[0] = '#';
        return LineKind::text;
    case ' ':
        if (starts(" * Origin: ")) tear_seen = true;
        return LineKind::text;
    case '-':
        if (starts("--- ")) tear_seen = true;
        return LineKind::text;
    case '_':
        if (starts("___ ")) tear_seen = true;
        return LineKind::text;
    case 'S':
        return tear_seen && starts("SEEN-BY:") ? LineKind::dropped : LineKind::text;
    default:
        return LineKind::text;
    }
}


// ------------------------------------------------------------- text blocks

void write_block(ImportRun& run, const char* text, std::size_t len) {
    OpenAreaState& area = run.area;
    if (area.write_failed) return;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text);
    std::uint8_t fixed[kTextBlockSize];
    if (len > 0 && (text[len - 1] == '*' || text[len - 1] == '|')) {
        std::memcpy(fixed, text, len);
        fixed[len - 1] = text[len - 1] == '*' ? '+' : '!';
        bytes = fixed;
    }
    if (run.base.append_text_bytes(bytes, len) != AppendResult::ok) {
        area.write_failed = true;
        return;
    }
    ++area.next_text_block;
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

// A line without colour codes as one or more blocks.
void write_wrapped(ImportRun& run, const char* p, std::size_t len) {
    while (len > kWrapColumn) {
        std::size_t cut = ascii::wrap_point(std::string_view(p, len), kWrapColumn);
        if (cut == 0) cut = kWrapColumn;  // no break point: cut at 78, nothing lost
        write_block(run, p, cut);
        p += cut;
        len -= cut;
        if (len == 0) return;
    }
    write_block(run, p, len);
}

// The line in p (len bytes, writable) as one or more blocks. The pieces of
// a wrapped line need no second look: none of them holds a colour code once
// the whole line holds none.
void write_line_buf(ImportRun& run, char* p, std::size_t len) { write_wrapped(run, p, remove_colour_codes(p, len)); }

// A text line as read: only one with an '@' is copied, to lose its colour codes.
void write_line(ImportRun& run, PacketLine& line) {
    if (!line.at_sign) {
        write_wrapped(run, line.data(), line.len);
        return;
    }
    line.own();
    write_line_buf(run, line.text, line.len);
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

bool digit(char c) { return c >= '0' && c <= '9'; }
int two(const char* p) { return (p[0] - '0') * 10 + (p[1] - '0'); }

// The form nearly every packet's date has, "DD Mon YY  HH:MM:SS", read
// without the scanner: what it reads is what the scan below would.
bool read_usual_date(const char* d, int& day, char* month, int& year, int& hour, int& minute, int& second) {
    const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (!(digit(d[0]) && digit(d[1]) && d[2] == ' ' && letter(d[3]) && letter(d[4]) && letter(d[5]) && d[6] == ' ' &&
          digit(d[7]) && digit(d[8]) && d[9] == ' ' && d[10] == ' ' && digit(d[11]) && digit(d[12]) && d[13] == ':' &&
          digit(d[14]) && digit(d[15]) && d[16] == ':' && digit(d[17]) && digit(d[18]) && !digit(d[19])))
        return false;
    day = two(d);
    std::memcpy(month, d + 3, 3);
    month[3] = '\0';
    year = two(d + 7);
    hour = two(d + 11);
    minute = two(d + 14);
    second = two(d + 17);
    return true;
}

// Three letters as one number, without regard to case.
std::uint32_t month_key(const char* m) {
    std::uint32_t k = 0;
    for (int i = 0; i < 3; ++i) k = (k << 8) | static_cast<unsigned char>(ascii::lower(m[i]));
    return k;
}

// "%m-%d-%y %H:%M:%S", two digits each, over the date's first 18 bytes.
void write_converted_date(char* date, const char* month, int day, int year, int hour, int minute, int second) {
    // Month names are three letters: a word of another length is none.
    int mon = 1;
    if (month[0] && month[1] && month[2] && !month[3]) {
        static const std::array<std::uint32_t, 12> names = [] {
            std::array<std::uint32_t, 12> n{};
            for (int i = 0; i < 12; ++i) n[static_cast<std::size_t>(i)] = month_key(platform::month_abbrev(i));
            return n;
        }();
        const std::uint32_t key = month_key(month);
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == key) {
                mon = static_cast<int>(i) + 1;
                break;
            }
    }
    const int v[6] = {mon, two_digits(day), two_digits(year), two_digits(hour), two_digits(minute), two_digits(second)};
    const char sep[6] = {'-', '-', ' ', ':', ':', '\0'};
    for (int i = 0; i < 6; ++i) {
        date[i * 3] = static_cast<char>('0' + v[i] / 10);
        date[i * 3 + 1] = static_cast<char>('0' + v[i] % 10);
        date[i * 3 + 2] = sep[i];
    }
}

void fill_name(std::uint8_t& len_field, std::uint8_t* field, const char* name) {
    char buf[64];
    std::size_t n = 0;
    while (n < sizeof buf - 1 && name[n] != '\0') ++n;
    std::memcpy(buf, name, n);
    len_field = set_field_text(std::string_view(buf, fix_name_case(buf, n)), field, 40);
}

// The netmail decision at the first text line, from the control lines
// before it: handed over (or failed to be), or kept: it goes on into the
// area (ph then perhaps naming its sender's address).
enum class Decision { keep, handed, handover_failed };
Decision netmail_decision(ImportRun& run, const PackedMessage& msg, PackedMessageHeader& ph, const Kludges& k) {
    const Settings& s = run.settings;
    const NetAddress& board = s.bbs_address;
    const NetAddress destination = k.destination(NetAddress{board.zone, static_cast<std::int16_t>(ph.fixed.destNet),
                                                            static_cast<std::int16_t>(ph.fixed.destNode), board.point});
    const NetAddress origin = k.origin(
        NetAddress{0, static_cast<std::int16_t>(ph.fixed.origNet), static_cast<std::int16_t>(ph.fixed.origNode), 0});
    const bool forward = !(destination == board) || ascii::equal_nocase(ph.toUserName, s.sysop_name.c_str());
    // The files of netmail for the board's users or its sysop are theirs: no
    // netmail from outside may take them on.
    if ((ph.fixed.attribute & kAttrFileAttached) && destination == board)
        (void)keep_received_for_board(s.attach_path, ph.subject);
    if (forward)
        return store_packed_netmail(run, msg, ph, destination, origin) == Handover::done ? Decision::handed
                                                                                          : Decision::handover_failed;
    const NetAddress& m = k.msgid_address;
    if (m.zone != 0 && !same_node(m, board)) {
        const std::string addr = address_text(m);
        const std::size_t name_len = std::strlen(ph.fromUserName);
        if (addr.size() + name_len + 1 > 25) {
            char from[160];
            int n = std::snprintf(from, sizeof from, "From: %s, (%s)", ph.fromUserName, addr.c_str());
            write_line_buf(run, from, static_cast<std::size_t>(std::min<int>(n, sizeof from - 1)));
            write_line_buf(run, from, 0);
        } else {
            // Fits: name, blank and address are at most 25 characters here.
            ph.fromUserName[name_len] = ' ';
            std::memcpy(ph.fromUserName + name_len + 1, addr.c_str(), addr.size() + 1);
        }
    }
    return Decision::keep;
}

// The MSGID text worth keeping for the message just imported: the one its
// link record stands for, when that record would give it back otherwise.
// Taken out of m when kept.
std::string msgid_text_to_keep(Kludges& m) {
    if (m.msgid_value == 0 || m.msgid_text.empty()) return {};
    const std::string_view t = m.msgid_text;
    // Scanned by hand: find_last_of looks each byte up in its set with a call.
    const auto blank_or_tab = [](char c) { return c == ' ' || c == '\t'; };
    std::size_t blank = t.size();
    while (blank > 0 && !blank_or_tab(t[blank - 1])) --blank;
    if (blank == 0) return {};
    --blank;
    std::size_t arg_end = 0;
    while (arg_end < t.size() && !blank_or_tab(t[arg_end]) && t[arg_end] != '@') ++arg_end;
    NetAddress a;
    (void)parse_address(t.substr(0, arg_end), a);
    std::uint32_t serial = 0;
    if (!read_kludge_serial(t.substr(blank), serial) || serial != m.msgid_value) return {};
    if (m.msgid_address.zone != 0 && !(a == m.msgid_address)) return {};
    if (is_msgid_text_of(t, m.msgid_address, m.msgid_value)) return {};
    return std::move(m.msgid_text);
}

// The message m: its text lines are read, the control lines among them
// taken, the others written as blocks; then its header. When it is imported
// current_high is raised.
MessageResult import_message(ImportRun& run, const PackedMessage& m, AreaKind kind) {
    PacketStream& s = run.stream;
    OpenAreaState& area = run.area;
    PackedMessageHeader ph;
    // The routing pass found it whole: the file failed or changed since.
    if (!read_routed_header(s, m, ph)) return {Outcome::unreadable, 0, {}, 0, {}};
    Kludges k;
    const std::uint32_t first_text_block = area.next_text_block;
    const auto failed = [&] {
        area.write_failed = true;
        return MessageResult{Outcome::failed, 0, {}, 0, {}};
    };

    PacketLine line;
    bool tear_seen = false, dupe_checked = false, decided = false;
    for (;;) {
        const int r = scan_packet_line(s, line);
        // The routing pass found its NUL: the file failed or changed since.
        if (r < 0) return {Outcome::unreadable, 0, {}, 0, {}};
        switch (classify_line(line, kind, tear_seen)) {
        case LineKind::dropped:
            break;
        case LineKind::control:
            read_kludge_line(k, std::string_view(line.data(), line.len));
            break;
        case LineKind::text:
            // Normally at the first text line, the MSGID being among the
            // leading control lines.
            if (k.msgid_value != 0 && !dupe_checked) {
                const bool dupe = run.links.find(k.msgid_address, k.msgid_value) != 0;
                // Unknown whether it is a duplicate: the area stops here.
                if (run.links.read_failed()) return failed();
                if (dupe) {
                    ++area.dupe_count;
                    return {};
                }
                dupe_checked = true;
            }
            if (kind == AreaKind::netmail && !decided) {
                line.own();  // a hand-over reads the stream again
                const Decision d = netmail_decision(run, m, ph, k);
                if (d == Decision::handed) return {};
                if (d == Decision::handover_failed) return {Outcome::handover_failed, 0, {}, 0, {}};
                decided = true;
            }
            write_line(run, line);
            break;
        }
        if (r == 0) break;
    }
    if (area.write_failed) return {Outcome::failed, 0, {}, 0, {}};
    MessageHeader h;
    build_message_header(ph, h, first_text_block, area.next_text_block - 1, area.current_high + 1);
    if (k.reply_value != 0) {
        const std::uint32_t n = run.links.find(k.reply_address, k.reply_value);
        if (run.links.read_failed()) return failed();
        if (n != 0) h.reply_to = n;
    }
    run.progress.message_queued(m.offset, k.msgid_address, k.msgid_value, h.msg_number);
    if (run.base.append_message_header(h) != AppendResult::ok) return failed();
    area.current_high = h.msg_number;
    MessageResult res{Outcome::imported, h.msg_number, k.msgid_address, k.msgid_value, {}};
    if (kind != AreaKind::trash) res.msgid_text = msgid_text_to_keep(k);
    return res;
}

}  // namespace

// ------------------------------------------------------------- public

void convert_packet_date(char* date) {
    int day = 0, year = 0, hour = 0, minute = 0, second = 0;
    char month[24] = "";
    if (read_usual_date(date, day, month, year, hour, minute, second)) {
        write_converted_date(date, month, day, year, hour, minute, second);
        return;
    }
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
    write_converted_date(date, month, day, year, hour, minute, second);
}

void build_message_header(const PackedMessageHeader& ph, MessageHeader& h, std::uint32_t first_block,
                          std::uint32_t last_block, std::uint32_t number) {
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
    h.msg_number = number;
    h.reply_to = 0;
}

ImportRun::ImportRun(const Settings& s)
    : settings(s),
      links(s.msg_base_path, s.link_history),
      progress(s),
      base([this](bool headers, std::uint64_t offset, const std::uint8_t* data, std::size_t n) {
          return progress.observe_append(headers, offset, data, n);
      }) {}

AreasResult import_areas(ImportRun& run) {
    AreasResult result;
    const AreaEntry* table = run.settings.areas;
    if (!table) return result;
    PacketStream& s = run.stream;
    OpenAreaState& area = run.area;
    const std::string& base = run.settings.msg_base_path;
    int max_area = 0;
    for (const AreaEntry* r = table; r->number != 0; ++r) max_area = std::max<int>(max_area, r->number);

    for (std::size_t row_index = 0; row_index < run.routes.rows(); ++row_index) {
        const AreaEntry* row = table + row_index;
        const std::vector<PackedMessage>& messages = run.routes.messages(row_index);
        if (messages.empty()) continue;
        const AreaKind kind = area_kind(*row);
        if (!run.hp.loaded() && run.hp.load(max_area) != PointersLoad::loaded) {
            // Logged; going on would file mail under pointers that are not the board's.
            result.pointers_unreadable = true;
            return result;
        }
        if (run.progress.area_unsettled(row->number)) {
            // An earlier import into it could not be checked: filing more
            // now could file some of its messages twice.
            log_fmt(LOG_ERROR, "Area# %u (%s): an import stopped earlier could not be checked ... skipping.",
                    static_cast<unsigned>(row->number), row->tag);
            ++result.problems;
            continue;
        }
        if (run.base.open(base, row->number, "rb+") != AreaOpen::opened) {
            log_fmt(LOG_ERROR, "Error opening area# %u (%s) ... skipping.", static_cast<unsigned>(row->number),
                    row->tag);
            ++result.problems;
            continue;
        }
        const std::uint32_t previous_high = run.base.last_number();
        area = OpenAreaState{};
        area.current_high = previous_high;
        if (run.base.begin_append(true) == AppendResult::ok)
            area.next_text_block = run.base.next_text_block();
        else
            area.write_failed = true;

        int imported = 0;
        bool refused = false;
        bool begun = false;  // its progress record is written
        bool stalled = false;  // a record or a save before the link switch failed
        s.read_ahead(messages);
        for (std::size_t i = 0; !area.write_failed && i < messages.size(); ++i) {
            const PackedMessage& m = messages[i];
            // A safe point: what this area has taken so far is finished as
            // usual below; the rest of the packet waits for the next run.
            if (stop_requested()) {
                result.stopped = true;
                break;
            }
            // Filed by an earlier run: in the base already, so a duplicate.
            if (const progress::Done* d = run.progress.done_at(m.offset)) {
                if (*d == progress::Done::filed) ++area.dupe_count;
                continue;
            }
            if (!begun) {
                const AppendExtent e = run.base.append_extent();
                if (!run.progress.area_begin(row->number, e.mes_begin, e.tx_begin, previous_high)) {
                    stalled = true;
                    break;
                }
                begun = true;
            }
            // The import reads the message from its header on.
            s.seek(m.offset, m.end - m.offset);
            if (!m.has_body) continue;  // no text after the AREA: line
            if (run.links.full()) {
                // The window's new slots are taken: its messages go to the
                // files, its records after them, and a new window holds
                // them all for the messages still to come.
                if (run.base.flush_appends() != AppendResult::ok || (begun && !run.progress.checkpoint(run.base))) {
                    stalled = true;
                    break;
                }
                if (run.links.save() != LinksSave::saved) {
                    refused = true;
                    break;
                }
            }
            if (run.links.open(row->number, static_cast<std::int32_t>(messages.size() - i)) != LinksOpen::opened) {
                refused = true;
                break;
            }
            const MessageResult r = import_message(run, m, kind);
            if (r.outcome == Outcome::handover_failed || r.outcome == Outcome::unreadable) ++result.problems;
            if (r.outcome == Outcome::imported) {
                ++imported;
                run.links.add(r.msgid_address, r.msgid_value, r.number);
                run.links.add_msgid_text(r.number, r.msgid_text);
            }
        }
        s.end_read_ahead();
        if (stalled || area.write_failed) ++result.problems;
        // What the appends hold goes out before the area is summed up: only
        // messages whose header reached the file count as imported.
        if (run.base.flush_appends() != AppendResult::ok) {
            imported = static_cast<int>(run.base.appended_headers_stored());
            area.current_high = previous_high + run.base.appended_headers_stored();
            ++result.problems;
        }
        // Synced before anything claims them: only then are they counted as
        // filed, and only then may their link records be saved.
        const bool claimed =
            !begun || run.progress.area_end(run.base, run.base.appended_headers_stored(), area.current_high);
        if (!claimed) ++result.problems;
        if (imported > 0 || area.dupe_count > 0)
            log_fmt(LOG_NORMAL, "Base#: %3d Areatag: %-8.8s Messages: %3d Dupes: %3d HiMsg: %6ld", row->number,
                    row->tag, imported, area.dupe_count, static_cast<long>(static_cast<std::int32_t>(area.current_high)));
        run.base.close();
        if (run.base.write_failed()) {
            // The packet is kept: a message that is not in the base must not
            // leave a link record that would make it a duplicate next time.
            area.current_high = previous_high + run.base.appended_headers_stored();
            run.links.discard_above(row->number, area.current_high);
            ++result.problems;
        }
        if (!claimed) run.links.discard_above(row->number, previous_high);
        if (row->number >= 1 && row->number <= run.hp.count()) {
            // Messages an earlier run of this packet filed count as just filed.
            std::uint32_t high = run.hp[row->number];
            while (high != previous_high && run.progress.filed_number(row->number, high + 1)) ++high;
            if (high == previous_high) run.hp[row->number] = claimed ? area.current_high : previous_high;
        }
        if (refused) {
            ++result.problems;
            return result;
        }
        // A link file that cannot be written keeps the packet; the links are
        // tried again at the next switch.
        if (run.links.save() != LinksSave::saved)
            ++result.problems;
        else if (begun && claimed)
            run.progress.links_saved(row->number);
        if (result.stopped) return result;
    }
    return result;
}

PointersSave save_high_pointers_if_loaded(ImportRun& run) {
    return run.hp.loaded() ? run.hp.save() : PointersSave::saved;
}
