#include "common/links.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "common/le.h"
#include "common/journal.h"
#include "common/log.h"
#include "common/pointers.h"
#include "common/state.h"
#include "platform/platform.h"

// ------------------------------------------------------------------ record

LinkRecord decode_link_record(std::span<const std::uint8_t, kLinkRecordSize> b) {
    LinkRecord r;
    r.origin.zone = static_cast<std::int16_t>(get_le16(b.data() + 0));
    r.origin.net = static_cast<std::int16_t>(get_le16(b.data() + 2));
    r.origin.node = static_cast<std::int16_t>(get_le16(b.data() + 4));
    r.origin.point = static_cast<std::int16_t>(get_le16(b.data() + 6));
    r.serial = get_le32(b.data() + 8);
    r.msg_number = get_le32(b.data() + 12);
    r.next_slot = get_le16(b.data() + 16);
    return r;
}

void encode_link_record(const LinkRecord& r, std::span<std::uint8_t, kLinkRecordSize> b) {
    put_le16(b.data() + 0, static_cast<std::uint16_t>(r.origin.zone));
    put_le16(b.data() + 2, static_cast<std::uint16_t>(r.origin.net));
    put_le16(b.data() + 4, static_cast<std::uint16_t>(r.origin.node));
    put_le16(b.data() + 6, static_cast<std::uint16_t>(r.origin.point));
    put_le32(b.data() + 8, r.serial);
    put_le32(b.data() + 12, r.msg_number);
    put_le16(b.data() + 16, r.next_slot);
}

namespace {

constexpr std::uint32_t kMaxLinks = 2048;    // records a window holds at most
constexpr std::uint16_t kNoSlot = 0xFFFF;    // end of the exporter's chain
constexpr std::size_t kReadChunk = 4096;     // records per read of a link file

// Slots are kept as the 18 bytes they have on disk; these read and write the
// few fields the window works with.
inline std::uint8_t* slot_at(std::uint8_t* slots, std::size_t i) { return slots + i * kLinkRecordSize; }
inline std::uint32_t slot_serial(const std::uint8_t* s) { return get_le32(s + 8); }
inline std::uint32_t slot_msg_number(const std::uint8_t* s) { return get_le32(s + 12); }
inline std::uint16_t slot_next(const std::uint8_t* s) { return get_le16(s + 16); }
inline bool slot_empty(const std::uint8_t* s) { return slot_serial(s) == 0 || slot_msg_number(s) == 0; }
inline void fill_marker(std::uint8_t* s) { std::memset(s, 0xFF, kLinkRecordSize); }

LinkRecord decode_slot(const std::uint8_t* s) {
    return decode_link_record(std::span<const std::uint8_t, kLinkRecordSize>(s, kLinkRecordSize));
}

std::string link_file_name(const std::string& base_path, std::int16_t area) {
    char num[8];
    std::snprintf(num, sizeof num, "%d", area);
    std::string name = base_path + num + ".LNK";
    for (char& c : name)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return name;
}

// Reads whole records from f, in file order, in large chunks; a trailing part
// record and anything after a read error are ignored. fn(const uint8_t*) is
// called once per record.
template <class Fn>
void read_records(std::FILE* f, Fn fn) {
    std::vector<std::uint8_t> buf(kReadChunk * kLinkRecordSize);
    std::size_t held = 0;  // bytes of a record cut by the chunk boundary
    for (;;) {
        std::size_t asked = buf.size() - held;
        std::size_t got = std::fread(buf.data() + held, 1, asked, f);
        std::size_t total = held + got;
        std::size_t whole = total / kLinkRecordSize;
        for (std::size_t i = 0; i < whole; ++i) fn(buf.data() + i * kLinkRecordSize);
        held = total - whole * kLinkRecordSize;
        if (held) std::memmove(buf.data(), buf.data() + whole * kLinkRecordSize, held);
        if (got < asked) break;  // end of file or read error
    }
}

// After an open for loading failed: is something there all the same (held by
// another process, unreadable, not a plain file)? Its records must not be
// taken as none, or the save would replace them with only the new ones.
bool present_but_unopened(const std::string& name) {
    if (platform::file_exists(name)) return true;
    platform::FileError e = platform::check_access(name, false);
    return e != platform::FileError::not_found && e != platform::FileError::path_not_found;
}

// A link file the sysop made read-only stays as it is: the save fails as a
// file that cannot be opened for writing, rather than renaming over it.
bool writable(const std::string& name) {
    return platform::check_access(name, true) != platform::FileError::access_denied;
}

// The merge save: the older records (in their order) and the newer ones (in
// slot order, already sorted) by ascending serial, the older first on equal
// serials; empty records are passed over. Returns the bytes to write.
template <class OlderNext>
std::vector<std::uint8_t> merge_records(OlderNext older_next, const std::uint8_t* newer, std::size_t newer_count) {
    std::vector<std::uint8_t> out;
    std::size_t ni = 0;
    auto newer_next = [&]() -> const std::uint8_t* {
        while (ni < newer_count) {
            const std::uint8_t* s = newer + ni * kLinkRecordSize;
            ++ni;
            if (!slot_empty(s)) return s;
        }
        return nullptr;
    };
    const std::uint8_t* a = older_next();
    const std::uint8_t* b = newer_next();
    while (a || b) {
        const std::uint8_t* pick;
        if (a && (!b || slot_serial(a) <= slot_serial(b))) {
            pick = a;
            a = older_next();
        } else {
            pick = b;
            b = newer_next();
        }
        out.insert(out.end(), pick, pick + kLinkRecordSize);
    }
    return out;
}

// ---------------------------------------------------------------- exporter

struct OutWindow {
    std::int16_t current_area = 0;
    std::string file_name;
    std::uint8_t* slots = nullptr;
    std::uint32_t slot_count = 0;
    std::uint32_t loaded_count = 0;  // slots of the loaded range (separator follows)
    std::uint32_t first_loaded = 0;
    std::uint32_t first_new = 0;
    std::uint32_t new_count = 0;
    std::uint16_t chain_head = kNoSlot;
    LinkRecord message_out;  // what link_for_message hands out
    LinkRecord reply_out;    // what link_for_reply hands out
};
OutWindow g_out;
NetAddress g_bbs_address;

void release_out_window() {
    if (g_out.slots) free_tracked(g_out.slots);
    g_out.slots = nullptr;
    g_out.current_area = 0;
    g_out.chain_head = kNoSlot;
    g_out.slot_count = g_out.loaded_count = g_out.new_count = 0;
    g_out.first_loaded = g_out.first_new = 0;
    g_out.file_name.clear();
}

std::uint8_t* out_new_slots() { return slot_at(g_out.slots, g_out.loaded_count + 1); }

// Writes the window's links to its file, atomically; a file that cannot be
// written ends the run as a file that cannot be created always has.
void save_out_window() {
    std::string temp;
    errno = EACCES;
    std::FILE* f = writable(g_out.file_name) ? open_temp_tracked(g_out.file_name, temp) : nullptr;
    const bool staged = journal_active();
    if (!f && staged) not_saved(g_out.file_name);
    if (!f) {
        log_fmt(LOG_ERROR, "%s: No such file", g_out.file_name.c_str());
        end_program(1);
    }
    sort_links(std::span<std::uint8_t>(out_new_slots(), g_out.new_count * kLinkRecordSize));

    std::uint32_t at = g_out.chain_head;
    std::uint32_t walked = 0;
    auto older_next = [&]() -> const std::uint8_t* {
        while (at != kNoSlot && at < g_out.loaded_count && walked < g_out.loaded_count) {
            const std::uint8_t* s = slot_at(g_out.slots, at);
            ++walked;
            at = slot_next(s);
            if (!slot_empty(s)) return s;
        }
        return nullptr;
    };
    std::vector<std::uint8_t> out = merge_records(older_next, out_new_slots(), g_out.new_count);
    bool ok = tracked_write(f, out.data(), out.size());

    if (debug_mode) log_fmt(LOG_NORMAL, "Saving MSGID database for area: %d", g_out.current_area);
    std::string name = g_out.file_name;
    release_out_window();
    if (!ok) {
        int e = errno;
        discard_temp(f, temp);
        errno = e;
        if (staged) not_saved(name);
        log_fmt(LOG_ERROR, "%s: No such file", name.c_str());
        end_program(1);
    }
    // In a run that sends mail the file waits for the run's commit.
    if (!(staged ? journal_stage(f, temp, name, PlaceRule::replace) : commit_replace(f, temp, name))) {
        if (staged) not_saved(name);
        log_fmt(LOG_ERROR, "%s: No such file", name.c_str());
        end_program(1);
    }
}

// ---------------------------------------------------------------- importer

struct InWindow {
    std::int16_t current_area = 0;
    std::string file_name;
    std::uint8_t* slots = nullptr;
    std::uint32_t slot_count = 0;
    std::uint32_t loaded_count = 0;  // slots before the separator
    std::uint32_t append = 0;        // next slot add_link fills
    bool save_pending = false;       // its save failed: no more links go in
    // The loaded range by (serial, slot): find_link answers what a scan from
    // slot 0 would, without walking up to 2048 records for every message.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> by_serial;
};
InWindow g_in;

void release_in_window() {
    if (g_in.slots) free_tracked(g_in.slots);
    g_in.slots = nullptr;
    g_in.current_area = 0;
    g_in.slot_count = g_in.loaded_count = g_in.append = 0;
    g_in.save_pending = false;
    g_in.file_name.clear();
    g_in.by_serial.clear();
}

// Writes the window's links back atomically. On any failure nothing is
// replaced, the window is kept for the next try and false is returned.
bool save_in_window() {
    std::uint8_t* new_slots = slot_at(g_in.slots, g_in.loaded_count + 1);
    std::uint32_t new_count = g_in.slot_count - g_in.loaded_count - 2;
    sort_links(std::span<std::uint8_t>(new_slots, new_count * kLinkRecordSize));

    std::string temp;
    std::FILE* f = writable(g_in.file_name) ? open_temp_tracked(g_in.file_name, temp) : nullptr;
    if (!f) return false;

    std::uint32_t at = 0;
    auto older_next = [&]() -> const std::uint8_t* {
        while (at < g_in.loaded_count) {
            const std::uint8_t* s = slot_at(g_in.slots, at++);
            if (!slot_empty(s)) return s;
        }
        return nullptr;
    };
    std::vector<std::uint8_t> out = merge_records(older_next, new_slots, new_count);
    if (!tracked_write(f, out.data(), out.size())) {
        discard_temp(f, temp);
        return false;
    }
    // The window goes before the file is closed, as it always has; a copy
    // brings it back should the final flush or rename fail.
    std::vector<std::uint8_t> keep(g_in.slots, g_in.slots + (g_in.slot_count + 2) * kLinkRecordSize);
    InWindow held = g_in;
    free_tracked(g_in.slots);
    g_in.slots = nullptr;
    if (!commit_replace(f, temp, held.file_name)) {
        held.slots = static_cast<std::uint8_t*>(alloc_tracked(keep.size()));
        std::memcpy(held.slots, keep.data(), keep.size());
        g_in = held;
        return false;
    }
    release_in_window();
    return true;
}

struct Candidate {
    bool useful;           // would be written back (neither serial nor number 0)
    std::uint32_t number;  // msg_number
    std::uint64_t index;   // place in the file
    std::uint8_t bytes[kLinkRecordSize];
};
// The least wanted first: empty records, then the lowest message numbers,
// then the earliest in the file.
bool less_wanted(const Candidate& a, const Candidate& b) {
    if (a.useful != b.useful) return !a.useful;
    if (a.number != b.number) return a.number < b.number;
    return a.index < b.index;
}
// For the heap: the top is the least wanted.
bool heap_order(const Candidate& a, const Candidate& b) { return less_wanted(b, a); }

}  // namespace

void set_link_bbs_address(const NetAddress& a) { g_bbs_address = a; }

// --------------------------------------------------------------- exporter

int switch_links_out(const std::string& base_path, std::int16_t area, std::uint16_t fresh, std::uint32_t last,
                     std::uint32_t pointer) {
    if (area == g_out.current_area) return 1;
    if (g_out.current_area != 0) save_out_window();
    if (area == 0) return 1;

    std::string name = link_file_name(base_path, area);
    std::FILE* f = open_tracked(name, "rb");
    if (!f && present_but_unopened(name)) {
        log_fmt(LOG_ERROR, "%s exists but cannot be read... exiting.", name.c_str());
        return 0;
    }

    // Summed wide: a last number near the top of the range must not wrap the
    // window to a size smaller than its new range.
    std::uint64_t want = f ? static_cast<std::uint64_t>(last) + fresh : fresh;
    std::uint32_t slot_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(want, kMaxLinks)) + 2;
    std::uint32_t new_count = std::min<std::uint32_t>(fresh, kMaxLinks);

    // Unsigned 32-bit on purpose: with almost no free memory this wraps and
    // the allocation itself decides.
    std::uint32_t room = platform::free_memory() / std::uint32_t{kLinkRecordSize} - 30u - 30u;
    if (slot_count > room) {
        log_fmt(LOG_ERROR, "Out of memory (lnk): %ld bytes short of happiness.",
                static_cast<long>(slot_count * kLinkRecordSize));
        if (f) close_tracked(f);
        return 0;
    }

    g_out.current_area = area;
    g_out.file_name = name;
    g_out.slot_count = slot_count;
    g_out.new_count = new_count;
    g_out.loaded_count = slot_count - 2 - new_count;
    g_out.first_new = fresh <= kMaxLinks ? pointer + 1 : last - (kMaxLinks - 1);
    g_out.first_loaded = last - g_out.loaded_count + 1;
    g_out.chain_head = kNoSlot;

    std::size_t bytes = static_cast<std::size_t>(slot_count) * kLinkRecordSize;
    g_out.slots = static_cast<std::uint8_t*>(alloc_tracked(bytes));
    if (debug_mode) {
        char ptr[16];
        format_pointer(ptr, g_out.slots);
        log_fmt(LOG_NORMAL, "IDS allocated at: %s  ... %ld bytes for %d units\n", ptr, static_cast<long>(bytes),
                static_cast<int>(slot_count));
    }
    fill_marker(slot_at(g_out.slots, g_out.loaded_count));
    fill_marker(slot_at(g_out.slots, slot_count - 1));
    if (!f) return 1;

    std::uint32_t tail = kNoSlot;
    read_records(f, [&](const std::uint8_t* rec) {
        std::uint32_t i = slot_msg_number(rec) - g_out.first_loaded;
        if (i >= g_out.loaded_count) return;  // outside the loaded range
        std::uint8_t* s = slot_at(g_out.slots, i);
        if (slot_msg_number(s) != 0) {
            // A second record for this number: it takes the slot, which keeps
            // its place in the chain.
            std::uint16_t link = slot_next(s);
            std::memcpy(s, rec, kLinkRecordSize);
            put_le16(s + 16, link);
            return;
        }
        std::memcpy(s, rec, kLinkRecordSize);
        if (tail == kNoSlot)
            g_out.chain_head = static_cast<std::uint16_t>(i);
        else
            put_le16(slot_at(g_out.slots, tail) + 16, static_cast<std::uint16_t>(i));
        tail = i;
    });
    if (tail != kNoSlot) put_le16(slot_at(g_out.slots, tail) + 16, kNoSlot);
    close_tracked(f);
    return 1;
}

const LinkRecord* link_for_message(std::uint32_t n) {
    g_out.message_out = LinkRecord{};
    if (!g_out.slots) return &g_out.message_out;
    if (n - g_out.first_new < g_out.new_count) {
        std::uint8_t* s = slot_at(out_new_slots(), n - g_out.first_new);
        LinkRecord r;
        r.origin = g_bbs_address;
        r.serial = msgid_serial;
        r.msg_number = n;
        r.next_slot = slot_next(s);
        encode_link_record(r, std::span<std::uint8_t, kLinkRecordSize>(s, kLinkRecordSize));
        ++msgid_serial;
        g_out.message_out = r;
    } else if (n - g_out.first_loaded < g_out.loaded_count) {
        g_out.message_out = decode_slot(slot_at(g_out.slots, n - g_out.first_loaded));
    }
    return &g_out.message_out;
}

const LinkRecord* link_for_reply(std::uint32_t n) {
    if (!g_out.slots) return nullptr;
    if (n - g_out.first_new < g_out.new_count) {
        const std::uint8_t* s = slot_at(out_new_slots(), n - g_out.first_new);
        if (slot_serial(s) != 0) {
            g_out.reply_out = decode_slot(s);
            return &g_out.reply_out;
        }
    }
    if (n - g_out.first_loaded < g_out.loaded_count) {
        g_out.reply_out = decode_slot(slot_at(g_out.slots, n - g_out.first_loaded));
        return &g_out.reply_out;
    }
    return nullptr;
}

void discard_links_out() { release_out_window(); }

// --------------------------------------------------------------- importer

int switch_links_in(const std::string& base_path, std::int16_t area, std::int32_t count) {
    // A window whose save failed is not used again, not even for its own area:
    // its new slots are sorted already, and the next packet's messages must be
    // checked against what this one added. Every switch tries the save first.
    if (area == g_in.current_area && !g_in.save_pending) return 1;
    if (g_in.current_area != 0 && !save_in_window()) {
        // The window stays for the next switch; the packet must be kept.
        g_in.save_pending = true;
        error_seen = 1;
        return 0;
    }
    if (area == 0) return 1;
    if (count < 0) count = 0;

    std::string name = link_file_name(base_path, area);
    std::FILE* f = open_tracked(name, "rb+");
    if (!f && present_but_unopened(name)) {
        log_fmt(LOG_ERROR, "%s exists but cannot be read... the packet is kept.", name.c_str());
        error_seen = 1;
        return 0;
    }

    std::uint32_t free_bytes = platform::free_memory();
    std::uint64_t total = static_cast<std::uint64_t>(count) + 2;
    if (f) total += file_length(f) / kLinkRecordSize;
    std::uint32_t room = free_bytes / std::uint32_t{kLinkRecordSize} - 2u;  // wraps as the exporter's
    std::uint32_t slot_count =
        static_cast<std::uint32_t>(std::min<std::uint64_t>({room, total, static_cast<std::uint64_t>(kMaxLinks)}));

    std::uint64_t needed = static_cast<std::uint64_t>(count) + 2;
    if (slot_count < needed) {
        std::int64_t shortfall = static_cast<std::int64_t>((needed - slot_count) * kLinkRecordSize) -
                                 static_cast<std::int64_t>(free_bytes);
        log_fmt(LOG_ERROR, "Out of memory (p.ids): %ld bytes short of happiness.",
                static_cast<long>(static_cast<std::int32_t>(static_cast<std::uint32_t>(shortfall))));
        if (f) close_tracked(f);
        return 0;
    }

    g_in.slots = static_cast<std::uint8_t*>(alloc_tracked((static_cast<std::size_t>(slot_count) + 2) * kLinkRecordSize));
    g_in.slot_count = slot_count;
    g_in.loaded_count = slot_count - static_cast<std::uint32_t>(count) - 2;
    g_in.file_name = name;

    if (f) {
        // Every record fits in the usual case; when the window is smaller than
        // the file, the records of the newest messages are the ones kept, in
        // their file order.
        std::size_t cap = g_in.loaded_count;
        std::vector<Candidate> kept;
        kept.reserve(cap);
        std::uint64_t index = 0;
        if (cap > 0) read_records(f, [&](const std::uint8_t* rec) {
            Candidate c;
            c.useful = !slot_empty(rec);
            c.number = slot_msg_number(rec);
            c.index = index++;
            std::memcpy(c.bytes, rec, kLinkRecordSize);
            if (kept.size() < cap) {
                kept.push_back(c);
                if (kept.size() == cap) std::make_heap(kept.begin(), kept.end(), heap_order);
                return;
            }
            if (!less_wanted(kept.front(), c)) return;
            std::pop_heap(kept.begin(), kept.end(), heap_order);
            kept.back() = c;
            std::push_heap(kept.begin(), kept.end(), heap_order);
        });
        close_tracked(f);
        std::sort(kept.begin(), kept.end(), [](const Candidate& a, const Candidate& b) { return a.index < b.index; });
        for (std::size_t i = 0; i < kept.size(); ++i)
            std::memcpy(slot_at(g_in.slots, i), kept[i].bytes, kLinkRecordSize);
    }

    g_in.by_serial.clear();
    g_in.by_serial.reserve(g_in.loaded_count);
    for (std::uint32_t i = 0; i < g_in.loaded_count; ++i)
        g_in.by_serial.emplace_back(slot_serial(slot_at(g_in.slots, i)), i);
    std::sort(g_in.by_serial.begin(), g_in.by_serial.end());

    fill_marker(slot_at(g_in.slots, g_in.loaded_count));
    fill_marker(slot_at(g_in.slots, slot_count - 1));
    g_in.append = g_in.loaded_count + 1;
    g_in.current_area = area;
    return 1;
}

std::uint32_t find_link(const NetAddress& address, std::uint32_t serial) {
    if (!g_in.slots) return 0;
    std::uint8_t origin[8];
    put_le16(origin + 0, static_cast<std::uint16_t>(address.zone));
    put_le16(origin + 2, static_cast<std::uint16_t>(address.net));
    put_le16(origin + 4, static_cast<std::uint16_t>(address.node));
    put_le16(origin + 6, static_cast<std::uint16_t>(address.point));
    // Records of one serial come in slot order, so the first whose origin
    // matches is the first a scan of the loaded range would meet.
    auto it = std::lower_bound(g_in.by_serial.begin(), g_in.by_serial.end(), std::make_pair(serial, std::uint32_t{0}));
    for (; it != g_in.by_serial.end() && it->first == serial; ++it) {
        const std::uint8_t* s = slot_at(g_in.slots, it->second);
        if (std::memcmp(s, origin, sizeof origin) == 0) return slot_msg_number(s);
    }
    return 0;
}

void add_link(const NetAddress& address, std::uint32_t serial, std::uint32_t msg_number) {
    // Never past the new slots onto the end marker.
    if (!g_in.slots || g_in.append >= g_in.slot_count - 1) return;
    std::uint8_t* s = slot_at(g_in.slots, g_in.append);
    put_le16(s + 0, static_cast<std::uint16_t>(address.zone));
    put_le16(s + 2, static_cast<std::uint16_t>(address.net));
    put_le16(s + 4, static_cast<std::uint16_t>(address.node));
    put_le16(s + 6, static_cast<std::uint16_t>(address.point));
    put_le32(s + 8, serial);
    put_le32(s + 12, msg_number);
    ++g_in.append;
}

void discard_links_in(std::int16_t area, std::uint32_t above) {
    if (!g_in.slots || area == 0 || g_in.current_area != area || g_in.save_pending) return;
    // New records come in ascending message numbers: the unwanted ones are the last.
    const std::uint32_t first_new = g_in.loaded_count + 1;
    while (g_in.append > first_new) {
        std::uint8_t* s = slot_at(g_in.slots, g_in.append - 1);
        if (slot_msg_number(s) <= above) break;
        std::memset(s, 0, kLinkRecordSize);
        --g_in.append;
    }
}

// ------------------------------------------------------------------ common

void sort_links(std::span<std::uint8_t> slots) {
    const std::size_t n = slots.size() / kLinkRecordSize;
    if (n < 2) return;
    // The exchange sort runs over the serials and slot indexes only; the slots
    // are permuted once at the end. The order it leaves is exactly that of
    // exchanging whole slots.
    std::vector<std::uint32_t> serial(n), index(n), number(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* s = slots.data() + i * kLinkRecordSize;
        serial[i] = slot_serial(s);
        number[i] = slot_msg_number(s);
        index[i] = static_cast<std::uint32_t>(i);
    }
    // Exchanges are rare: each block of 16 slots keeps its smallest serial,
    // and a block whose smallest is not below the running one is passed over
    // whole. The exchanges made, and their order, are those of the plain scan.
    constexpr std::size_t kBlock = 16;
    std::vector<std::uint32_t> block_min((n + kBlock - 1) / kBlock);
    auto recompute = [&](std::size_t b) {
        const std::size_t from = b * kBlock, to = std::min(n, from + kBlock);
        std::uint32_t m = 0xFFFFFFFFu;
        for (std::size_t i = from; i < to; ++i) m = std::min(m, serial[i]);
        block_min[b] = m;
    };
    for (std::size_t b = 0; b < block_min.size(); ++b) recompute(b);
    bool moved = false;
    for (std::size_t p = 0; p < n && number[index[p]] != 0; ++p) {
        // Slot p is exchanged with every later slot of a smaller serial.
        std::uint32_t cur = serial[p], cur_index = index[p];
        std::size_t q = p + 1;
        while (q < n) {
            if (q % kBlock == 0 && block_min[q / kBlock] >= cur) {
                q += kBlock;
                continue;
            }
            if (serial[q] < cur) {
                std::swap(cur, serial[q]);
                std::swap(cur_index, index[q]);
                moved = true;
                recompute(q / kBlock);
            }
            ++q;
        }
        serial[p] = cur;
        index[p] = cur_index;
        recompute(p / kBlock);
    }
    if (!moved) return;
    std::vector<std::uint8_t> copy(slots.begin(), slots.end());
    for (std::size_t i = 0; i < n; ++i)
        std::memcpy(slots.data() + i * kLinkRecordSize, copy.data() + index[i] * kLinkRecordSize, kLinkRecordSize);
}

void reset_links_state() {
    release_out_window();
    release_in_window();
    g_out = OutWindow{};
    g_in = InWindow{};
    g_bbs_address = NetAddress{};
}
