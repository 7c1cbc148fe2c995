#include "common/links.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "common/ascii.h"
#include "common/le.h"
#include "common/journal.h"
#include "common/log.h"
#include "common/pointers.h"
#include "common/state.h"
#include "common/text.h"
#include "common/tracked.h"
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

constexpr std::size_t kReadChunk = 4096;       // records per read of a link file
constexpr std::size_t kWriteChunk = 64 * 1024;  // bytes per write of a link file
// Slots laid out otherwise than records then empty slots are sorted by the
// quadratic exchange sort itself up to this many; more are sorted stably by
// serial, which that sort could not do in time.
constexpr std::size_t kExchangeSortMax = 4096;
constexpr std::uint32_t kChainEnd = 0xFFFFFFFFu;

std::uint32_t g_history = kDefaultLinkHistory;

// Slots are kept as the 18 bytes they have on disk; these read and write the
// few fields the window works with.
inline std::uint8_t* slot_at(std::uint8_t* slots, std::size_t i) { return slots + i * kLinkRecordSize; }
inline const std::uint8_t* slot_at(const std::uint8_t* slots, std::size_t i) { return slots + i * kLinkRecordSize; }
inline std::uint32_t slot_serial(const std::uint8_t* s) { return get_le32(s + kLinkSerialAt); }
inline std::uint32_t slot_msg_number(const std::uint8_t* s) { return get_le32(s + kLinkMsgNumberAt); }
inline std::uint16_t slot_next(const std::uint8_t* s) { return get_le16(s + kLinkNextSlotAt); }
inline bool slot_empty(const std::uint8_t* s) { return slot_serial(s) == 0 || slot_msg_number(s) == 0; }
inline void fill_marker(std::uint8_t* s) { std::memset(s, 0xFF, kLinkRecordSize); }

LinkRecord decode_slot(const std::uint8_t* s) {
    return decode_link_record(std::span<const std::uint8_t, kLinkRecordSize>(s, kLinkRecordSize));
}

std::string link_file_name(const std::string& base_path, std::int16_t area) {
    return ascii::to_upper(area_file_name(base_path, area, ".LNK"));
}

// Reads whole records from f, from its place to its end, in file order, in
// large chunks; a trailing part record is passed over. fn(const uint8_t*) is
// called once per record. false (errno set) on a read error, or when the file
// ended before the length it had when the reading began: records left unread
// must never pass for records that are not there.
template <class Fn>
[[nodiscard]] bool read_records(std::FILE* f, Fn fn) {
    const off_t from = ftello(f);
    const std::uint64_t expect = file_length(f) - static_cast<std::uint64_t>(from < 0 ? 0 : from);
    std::vector<std::uint8_t> buf(kReadChunk * kLinkRecordSize);
    std::size_t held = 0;  // bytes of a record cut by the chunk boundary
    std::uint64_t total_read = 0;
    for (;;) {
        std::size_t asked = buf.size() - held;
        const platform::ReadResult r = platform::read_stream(f, buf.data() + held, asked);
        if (r.failed()) return false;
        total_read += r.got;
        std::size_t total = held + r.got;
        std::size_t whole = total / kLinkRecordSize;
        for (std::size_t i = 0; i < whole; ++i) fn(buf.data() + i * kLinkRecordSize);
        held = total - whole * kLinkRecordSize;
        if (held) std::memmove(buf.data(), buf.data() + whole * kLinkRecordSize, held);
        if (!r.whole()) break;
    }
    if (total_read < expect) {
        errno = EIO;
        return false;
    }
    return true;
}

// "Read error on <name> (<system's text>)" and the consequence.
void read_failure(const std::string& name, const char* then) {
    const int e = errno ? errno : EIO;
    log_fmt(LOG_ERROR, "Read error on %s (%s) ... %s", name.c_str(), std::strerror(e), then);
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

// Gathers link records into writes of about kWriteChunk bytes; after a failed
// write nothing more is written.
class ChunkWriter {
public:
    explicit ChunkWriter(std::FILE* f) : f_(f) { buf_.reserve(kWriteChunk + kLinkRecordSize); }

    void put(const std::uint8_t* r) {
        buf_.insert(buf_.end(), r, r + kLinkRecordSize);
        if (buf_.size() >= kWriteChunk) {
            ok_ = ok_ && tracked_write(f_, buf_.data(), buf_.size());
            buf_.clear();
        }
    }

    // Writes what is left; false when any write failed.
    bool finish() {
        if (!buf_.empty()) ok_ = ok_ && tracked_write(f_, buf_.data(), buf_.size());
        buf_.clear();
        return ok_;
    }

private:
    std::FILE* f_;
    std::vector<std::uint8_t> buf_;
    bool ok_ = true;
};

// The one writer of a link save: the older records, handed over in their
// order, and the newer ones (sorted) merged by ascending serial, the older
// first on equal serials. `dropped` (empty: none) marks the records that
// stay out by their place: the older ones first, then the newer ones.
class MergeWriter {
public:
    MergeWriter(std::FILE* f, const std::vector<const std::uint8_t*>& newer, std::vector<char> dropped = {},
                std::size_t older_count = 0)
        : w_(f), newer_(newer), dropped_(std::move(dropped)), newer_seq_(older_count) {}

    void older(const std::uint8_t* r) {
        while (next_ < newer_.size() && slot_serial(newer_[next_]) < slot_serial(r)) put_newer();
        put(r, older_seq_++);
    }
    // Writes the newer records left; false when any write failed.
    bool finish() {
        while (next_ < newer_.size()) put_newer();
        return w_.finish();
    }

private:
    void put_newer() { put(newer_[next_++], newer_seq_++); }
    void put(const std::uint8_t* r, std::size_t seq) {
        if (dropped_.empty() || !dropped_[seq]) w_.put(r);
    }
    ChunkWriter w_;
    const std::vector<const std::uint8_t*>& newer_;
    std::vector<char> dropped_;
    std::size_t next_ = 0, older_seq_ = 0, newer_seq_;
};

// The records a save writes when they are all in memory: the older ones (in
// their order) merged with the newer ones. When together they pass the
// history bound, the records of the lowest message numbers stay out (of
// equal numbers, the older ones first).
class MergeSave {
public:
    std::vector<const std::uint8_t*> older, newer;

    // Writes the merge to f; false when a write failed.
    bool write(std::FILE* f) {
        MergeWriter w(f, newer, over_bound(), older.size());
        for (const std::uint8_t* r : older) w.older(r);
        return w.finish();
    }

private:
    std::vector<char> over_bound() const {
        const std::size_t total = older.size() + newer.size();
        if (total <= g_history) return {};
        std::vector<std::pair<std::uint32_t, std::uint32_t>> keys(total);
        for (std::size_t i = 0; i < older.size(); ++i) keys[i] = {slot_msg_number(older[i]), static_cast<std::uint32_t>(i)};
        for (std::size_t i = 0; i < newer.size(); ++i)
            keys[older.size() + i] = {slot_msg_number(newer[i]), static_cast<std::uint32_t>(older.size() + i)};
        const std::size_t drop = total - g_history;
        std::nth_element(keys.begin(), keys.begin() + static_cast<long>(drop - 1), keys.end());
        std::vector<char> dropped(total, 0);
        for (std::size_t i = 0; i < drop; ++i) dropped[keys[i].second] = 1;
        return dropped;
    }
};

// The non-empty records of n slots from s.
void add_filled(std::vector<const std::uint8_t*>& to, const std::uint8_t* s, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (!slot_empty(slot_at(s, i))) to.push_back(slot_at(s, i));
}

// Free memory in 18-byte units less `reserve`, on unsigned 32-bit values so
// that with almost nothing free it wraps and the allocation itself decides.
std::uint32_t free_units(std::uint32_t free_bytes, std::uint32_t reserve) {
    return free_bytes / std::uint32_t{kLinkRecordSize} - reserve;
}

// ---------------------------------------------------------------- exporter

// What both windows hold: an area's link records in slots, the loaded range
// first, then a separator and the slots of new records.
struct Window {
    std::int16_t current_area = 0;
    std::string file_name;
    std::string base_path;
    std::uint8_t* slots = nullptr;
    std::uint32_t slot_count = 0;
    std::uint32_t loaded_count = 0;  // slots of the loaded range
};

// The slots freed, the window of no area.
void release_slots(Window& w) {
    if (w.slots) free_tracked(w.slots);
    w = Window{};
}

struct OutWindow : Window {
    std::uint32_t first_loaded = 0;
    std::uint32_t first_new = 0;
    std::uint32_t new_count = 0;
    std::uint32_t fresh = 0;  // messages after the pointer, with or without a slot
    // The loaded records in the order the file held them (slot indexes).
    std::vector<std::uint32_t> file_order;
    LinkRecord message_out;  // what link_for_message hands out
    LinkRecord reply_out;    // what link_for_reply hands out
    // <n>.MID, opened on the first REPLY that looks for a text.
    std::FILE* texts = nullptr;
    bool texts_tried = false;
    std::uint64_t text_count = 0;
};
OutWindow g_out;
NetAddress g_bbs_address;

void release_out_window() {
    release_slots(g_out);
    if (g_out.texts) close_tracked(g_out.texts);
    g_out.texts = nullptr;
    g_out.texts_tried = false;
    g_out.text_count = 0;
    g_out.file_order.clear();
    g_out.file_order.shrink_to_fit();
    g_out.new_count = g_out.fresh = 0;
    g_out.first_loaded = g_out.first_new = 0;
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

    // A loaded record goes out with the slot of the record read after it in
    // next_slot (0xFFFF after the last), as the window always wrote them; only
    // the low 16 bits of a slot index fit the field, which nobody reads.
    MergeSave m;
    const std::vector<std::uint32_t>& order = g_out.file_order;
    for (std::size_t i = 0; i < order.size(); ++i) {
        std::uint8_t* s = slot_at(g_out.slots, order[i]);
        put_le16(s + kLinkNextSlotAt, i + 1 < order.size() ? static_cast<std::uint16_t>(order[i + 1]) : std::uint16_t{0xFFFF});
        if (!slot_empty(s)) m.older.push_back(s);
    }
    add_filled(m.newer, out_new_slots(), g_out.new_count);
    bool ok = m.write(f);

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

// ------------------------------------------------------- MSGID text store
//
// <n>.MID: one line an entry, in ascending message number: the number in
// decimal, one blank, the MSGID text, CR LF. A last line without its LF (an
// append cut short) is no entry, and the next append writes over it.

constexpr std::size_t kTextMax = 1024;    // longer MSGID texts get no entry
constexpr std::size_t kTailLook = 2048;   // bytes read back to find the last line end

enum class TextLine { line, end, error };

// Reads from pos up to and past the next LF (the bytes before it appended to
// *line when given). The store ends at `length` bytes: a read that fails, or
// comes up short before there, is an error (errno set), never its end.
TextLine through_line_end(std::FILE* f, std::uint64_t length, std::uint64_t& pos, std::string* line) {
    char buf[128];  // a few lines: a search reads one or two
    for (;;) {
        const platform::ReadResult r = platform::read_at(f, pos, buf, sizeof buf);
        if (r.failed()) return TextLine::error;
        const void* lf = std::memchr(buf, '\n', r.got);
        const std::size_t take = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - buf) : r.got;
        if (line) line->append(buf, take);
        pos += take;
        if (lf) {
            ++pos;
            return TextLine::line;
        }
        if (!r.whole()) {
            if (pos >= length) return TextLine::end;
            errno = EIO;
            return TextLine::error;
        }
    }
}

// One line of the store from byte `at`: when `at` is not 0, from the first
// line that starts after at - 1 (so `at` itself when a line starts there).
// end at the end of the store (or at a last line without its LF).
TextLine read_text_line(std::FILE* f, std::uint64_t length, std::uint64_t at, std::uint64_t& start, std::uint64_t& next,
                        std::uint32_t& number, std::string& text) {
    std::uint64_t pos = at > 0 ? at - 1 : 0;
    if (at > 0) {
        const TextLine skipped = through_line_end(f, length, pos, nullptr);
        if (skipped != TextLine::line) return skipped;
    }
    start = pos;
    std::string line;
    const TextLine got = through_line_end(f, length, pos, &line);
    if (got != TextLine::line) return got;
    next = pos;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::size_t i = 0;
    std::uint64_t v = 0;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') v = std::min<std::uint64_t>(v * 10 + (line[i++] - '0'), 0xFFFFFFFFull);
    number = (i > 0 && i < line.size() && line[i] == ' ') ? static_cast<std::uint32_t>(v) : 0;
    text = number ? line.substr(i + 1) : std::string();
    return TextLine::line;
}

std::string mid_file_name(const std::string& base_path, std::int16_t area) {
    return ascii::to_upper(area_file_name(base_path, area, ".MID"));
}

// ---------------------------------------------------------------- importer

struct InWindow : Window {
    std::uint32_t append = 0;        // next slot add_link fills
    bool save_pending = false;       // its save failed: no more links go in
    // The loaded range ascending by serial (what this system writes): lookups
    // search the slots themselves. Otherwise by_serial orders the slots by
    // (serial, slot), so find_link answers what a scan from slot 0 would.
    bool sorted = true;
    std::vector<std::uint32_t> by_serial;
    // Of a sorted loaded range: the serial of every kSampleStep-th slot, so
    // that a lookup searches a small array and then one short run of slots.
    std::vector<std::uint32_t> samples;
    // An empty record in the loaded range (it stays as loaded until the save).
    bool loaded_empty = false;
    // The loaded range is the whole file, which was this long.
    bool whole_file = false;
    std::uint64_t file_bytes = 0;
    // MSGID texts of this window's messages, for <n>.MID.
    std::vector<std::pair<std::uint32_t, std::string>> texts;
    // When free memory cannot hold the file's records and the file is in
    // serial order, they stay on disk: lookups read the block of records a
    // small index points to, the save merges the file as it reads it.
    bool on_disk = false;
    std::FILE* disk = nullptr;  // open for the lookups, closed before a save
    std::uint64_t disk_records = 0;
    std::uint32_t disk_last_serial = 0;
    std::vector<std::uint32_t> block_first;  // serial of each block's first record
    std::vector<std::uint8_t> block;          // one block, read for a lookup
    bool read_failed = false;                 // a lookup on disk could not read its block
};
InWindow g_in;

constexpr std::size_t kDiskBlock = 256;  // records a lookup on disk reads at once
constexpr std::size_t kSampleStep = 32;  // loaded slots a lookup sample stands for

void close_disk() {
    if (g_in.disk) close_tracked(g_in.disk);
    g_in.disk = nullptr;
}

void release_in_window() {
    close_disk();
    g_in.on_disk = false;
    g_in.disk_records = 0;
    g_in.disk_last_serial = 0;
    g_in.block_first.clear();
    g_in.block_first.shrink_to_fit();
    g_in.block.clear();
    g_in.block.shrink_to_fit();
    g_in.read_failed = false;
    release_slots(g_in);
    g_in.append = 0;
    g_in.save_pending = false;
    g_in.sorted = true;
    g_in.whole_file = false;
    g_in.file_bytes = 0;
    g_in.by_serial.clear();
    g_in.by_serial.shrink_to_fit();
    g_in.samples.clear();
    g_in.loaded_empty = false;
    g_in.texts.clear();
}

// Appends MSGID texts to the open store f behind its last whole line (a
// torn last line, a crash in an append, is written over), then closes it.
// false when that failed.
bool append_texts(std::FILE* f, const std::vector<std::pair<std::uint32_t, std::string>>& texts) {
    const std::uint64_t length = file_length(f);
    const std::uint64_t look = std::min<std::uint64_t>(length, kTailLook);
    std::vector<char> tail(static_cast<std::size_t>(look));
    bool ok = fseeko(f, static_cast<off_t>(length - look), SEEK_SET) == 0 &&
              platform::read_stream(f, tail.data(), tail.size()).whole();
    std::uint64_t at = length - look;
    for (std::size_t i = tail.size(); i > 0; --i)
        if (tail[i - 1] == '\n') {
            at = length - look + i;
            break;
        }
    ok = ok && fseeko(f, static_cast<off_t>(at), SEEK_SET) == 0;
    std::string buf;
    for (const auto& [number, text] : texts) {
        buf += std::to_string(number);
        buf += ' ';
        buf += text;
        buf += "\r\n";
    }
    ok = ok && tracked_write(f, buf.data(), buf.size());
    return sync_and_close(f, false) && ok;
}

// Appends the window's MSGID texts to <n>.MID. A store that cannot be written
// costs only the exact form of later REPLY lines: the records are in place.
void save_texts(const std::string& base_path, std::int16_t area,
                const std::vector<std::pair<std::uint32_t, std::string>>& texts) {
    if (texts.empty()) return;
    std::string name = mid_file_name(base_path, area);
    // Asked once whether it is there (each lookup of a name that is not there
    // reads the whole directory); one that is there is never written anew.
    std::FILE* f = open_tracked(name, platform::file_exists(name) ? "rb+" : "wb");
    if (!f || !append_texts(f, texts))
        log_fmt(LOG_ERROR, "%s cannot be written: REPLY lines to %u message(s) give the MSGID in its usual form.",
                name.c_str(), static_cast<unsigned>(texts.size()));
}

// When the new records all sort behind the file's last one, the merge is
// the file followed by them: they are appended in place of rewriting the
// file (a torn append leaves whole records of messages already filed, and a
// part record, which every reading passes over and the next append writes
// over). False when that does not apply or the append could not be made
// whole; the caller then writes the file anew.
bool append_in_window(const std::vector<const std::uint8_t*>& newer) {
    std::uint64_t loaded;
    std::uint32_t last_serial;
    if (g_in.on_disk) {
        loaded = g_in.disk_records;
        last_serial = g_in.disk_last_serial;
    } else {
        loaded = g_in.loaded_count;
        if (!g_in.whole_file || !g_in.sorted || loaded == 0 || g_in.loaded_empty) return false;
        last_serial = slot_serial(slot_at(g_in.slots, g_in.loaded_count - 1));
    }
    if (!std::is_sorted(newer.begin(), newer.end(), [](const std::uint8_t* x, const std::uint8_t* y) {
            return slot_serial(x) < slot_serial(y);
        }))
        return false;
    if (!newer.empty() && slot_serial(newer.front()) < last_serial) return false;
    // On disk the bound is not applied (the records were not all read); a
    // later window with room for them cuts the file to it.
    if (!g_in.on_disk && loaded + newer.size() > g_history) return false;
    if (newer.empty()) return true;  // the file stays as it is
    if (!writable(g_in.file_name)) return false;
    std::FILE* f = open_tracked(g_in.file_name, "rb+");
    if (!f) return false;
    // Someone else wrote to it since the load: write it anew from the window.
    bool ok = file_length(f) == g_in.file_bytes &&
              fseeko(f, static_cast<off_t>(loaded * kLinkRecordSize), SEEK_SET) == 0 && MergeWriter(f, newer).finish();
    return sync_and_close(f) && ok;
}

// The merge save of a window whose older records stay on disk: the file is
// read again as it is merged (empty records passed over, the older first on
// equal serials).
bool write_disk_merge(std::FILE* out, const std::vector<const std::uint8_t*>& newer) {
    std::string name = g_in.file_name;
    std::FILE* in = open_tracked(name, "rb");
    if (!in) return false;
    MergeWriter w(out, newer);
    const bool read_ok = read_records(in, [&w](const std::uint8_t* rec) {
        if (!slot_empty(rec)) w.older(rec);
    });
    if (!read_ok) read_failure(name, "the packet is kept.");
    close_tracked(in);
    return w.finish() && read_ok;
}

// Writes the window's links back atomically. On any failure nothing is
// replaced, the window is kept for the next try and false is returned.
bool save_in_window() {
    std::uint8_t* new_slots = slot_at(g_in.slots, g_in.loaded_count + 1);
    std::uint32_t new_count = g_in.slot_count - g_in.loaded_count - 2;
    sort_links(std::span<std::uint8_t>(new_slots, new_count * kLinkRecordSize));
    MergeSave m;
    add_filled(m.newer, new_slots, new_count);

    close_disk();  // the save opens the file afresh
    bool ok = append_in_window(m.newer);
    if (!ok) {
        std::string temp;
        std::FILE* f = writable(g_in.file_name) ? open_temp_tracked(g_in.file_name, temp) : nullptr;
        if (!f) return false;
        if (g_in.on_disk) {
            ok = write_disk_merge(f, m.newer);
        } else {
            add_filled(m.older, g_in.slots, g_in.loaded_count);
            ok = m.write(f);
        }
        if (!ok) {
            discard_temp(f, temp);
            return false;
        }
        // On a failed final flush or rename the window stays for the next try.
        // VeltoIn syncs MsgBasePath once a packet, before the packet goes.
        if (!commit_replace(f, temp, g_in.file_name, false)) return false;
    }
    save_texts(g_in.base_path, g_in.current_area, g_in.texts);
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

// What the window needs to know of its loaded slots, found in one pass:
// whether they are in ascending serial order, whether one is empty, and the
// lookup samples.
struct LoadScan {
    bool down = false;  // a serial below the one before it
    bool empty = false;
    std::uint32_t prev = 0;
    std::vector<std::uint32_t> samples;

    // The first n slots from s. Without branches: it runs over megabytes.
    void scan(const std::uint8_t* s, std::size_t n) {
        for (std::size_t from = 0; from < n; from += kSampleStep) {
            const std::size_t end = std::min(n, from + kSampleStep);
            samples.push_back(slot_serial(slot_at(s, from)));
            for (std::size_t i = from; i < end; ++i) {
                const std::uint8_t* r = slot_at(s, i);
                const std::uint32_t serial = slot_serial(r);
                down |= serial < prev;
                empty |= (serial == 0) | (slot_msg_number(r) == 0);
                prev = serial;
            }
        }
    }
};

// Reads the records of f into dest (room for cap of them, its bytes unset):
// all of them when they fit, else those of the highest message numbers, in
// their file order; all cap slots are written and go through scan.
// false (errno set) when the file could not be read whole.
[[nodiscard]] bool load_newest(std::FILE* f, std::uint8_t* dest, std::size_t cap, std::uint64_t in_file,
                               LoadScan& scan) {
    if (cap == 0) return true;
    if (in_file <= cap) {
        // One read straight into the slots (pieces would pass through the
        // stream's buffer). The length was measured: short is an error.
        const std::size_t want = static_cast<std::size_t>(in_file) * kLinkRecordSize;
        const platform::ReadResult r = platform::read_stream(f, dest, want);
        if (!r.whole()) {
            if (!r.failed()) errno = EIO;
            return false;
        }
        scan.scan(dest, static_cast<std::size_t>(in_file));
        return true;
    }
    std::vector<Candidate> kept;
    kept.reserve(cap);
    std::uint64_t index = 0;
    const bool read_ok = read_records(f, [&](const std::uint8_t* rec) {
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
    if (!read_ok) return false;
    std::sort(kept.begin(), kept.end(), [](const Candidate& a, const Candidate& b) { return a.index < b.index; });
    for (std::size_t i = 0; i < kept.size(); ++i) std::memcpy(slot_at(dest, i), kept[i].bytes, kLinkRecordSize);
    std::memset(slot_at(dest, kept.size()), 0, (cap - kept.size()) * kLinkRecordSize);
    scan.scan(dest, cap);
    return true;
}

// Opens a window whose older records stay in the file f (open, read from its
// start): only when they are in serial order, and room is left for the block
// index and at least one new slot. f is kept open for the lookups. 1 when
// opened, 0 when it does not apply, -1 (errno set) on a read error.
int open_on_disk(std::FILE* f, std::uint64_t in_file, std::uint32_t room, std::int32_t count) {
    const std::uint64_t blocks = (in_file + kDiskBlock - 1) / kDiskBlock;
    const std::uint64_t fixed_units = (blocks * 4 + kDiskBlock * kLinkRecordSize + kLinkRecordSize - 1) / kLinkRecordSize;
    if (fixed_units + 3 > room) return 0;
    std::vector<std::uint32_t> first;
    first.reserve(static_cast<std::size_t>(blocks));
    bool sorted = true;
    std::uint32_t prev = 0;
    std::uint64_t n = 0;
    const bool read_ok = read_records(f, [&](const std::uint8_t* rec) {
        const std::uint32_t serial = slot_serial(rec);
        if (serial < prev) sorted = false;
        prev = serial;
        if (n % kDiskBlock == 0) first.push_back(serial);
        ++n;
    });
    if (!read_ok) return -1;
    if (!sorted || n != in_file) {
        std::rewind(f);
        return 0;
    }
    const std::uint32_t new_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(
        static_cast<std::uint64_t>(count), std::max<std::uint64_t>(1, (room - fixed_units - 2) / 2)));
    const std::uint32_t slot_count = new_count + 2;
    g_in.slots = static_cast<std::uint8_t*>(alloc_tracked((static_cast<std::size_t>(slot_count) + 2) * kLinkRecordSize));
    g_in.slot_count = slot_count;
    g_in.loaded_count = 0;
    fill_marker(slot_at(g_in.slots, 0));
    fill_marker(slot_at(g_in.slots, slot_count - 1));
    g_in.append = 1;
    g_in.on_disk = true;
    g_in.disk = f;
    g_in.disk_records = in_file;
    g_in.disk_last_serial = prev;
    g_in.file_bytes = file_length(f);
    g_in.block_first = std::move(first);
    g_in.block.resize(kDiskBlock * kLinkRecordSize);
    return 1;
}

// find_link for a window on disk: from the block before the first one that
// starts at or above the serial, the records of that serial in file order.
std::uint32_t find_on_disk(const std::uint8_t* origin, std::uint32_t serial) {
    if (!g_in.disk) return 0;
    const auto& first = g_in.block_first;
    std::size_t b = static_cast<std::size_t>(std::lower_bound(first.begin(), first.end(), serial) - first.begin());
    if (b > 0) --b;
    for (; b < first.size(); ++b) {
        const std::uint64_t at = std::uint64_t{b} * kDiskBlock;
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kDiskBlock, g_in.disk_records - at));
        if (fseeko(g_in.disk, static_cast<off_t>(at * kLinkRecordSize), SEEK_SET) != 0) return 0;
        const platform::ReadResult r = platform::read_stream(g_in.disk, g_in.block.data(), want * kLinkRecordSize);
        if (!r.whole()) {
            // A record that cannot be read cannot tell a duplicate either:
            // the area stops at the next message.
            if (!r.failed()) errno = EIO;
            read_failure(g_in.file_name, "the packet is kept.");
            g_in.read_failed = true;
            error_seen = 1;
            return 0;
        }
        const std::size_t got = want;
        for (std::size_t i = 0; i < got; ++i) {
            const std::uint8_t* r = slot_at(g_in.block.data(), i);
            if (slot_serial(r) < serial) continue;
            if (slot_serial(r) > serial) return 0;
            if (std::memcmp(r, origin, kLinkOriginSize) == 0) return slot_msg_number(r);
        }
    }
    return 0;
}

}  // namespace

void set_link_bbs_address(const NetAddress& a) { g_bbs_address = a; }
void set_link_history(std::uint32_t records) { g_history = records > 0 ? records : 1; }
std::uint32_t link_history() { return g_history; }

std::string msgid_text_of(const NetAddress& o, std::uint32_t serial) {
    // "zone:net/node[.point] SERIAL" (eight upper-case hex digits), asked
    // for every imported message: built without the formatter.
    std::string out;
    out.reserve(32);
    append_address(out, o);
    out.push_back(' ');
    for (int shift = 28; shift >= 0; shift -= 4) out.push_back("0123456789ABCDEF"[(serial >> shift) & 0xF]);
    return out;
}

// --------------------------------------------------------------- exporter

int switch_links_out(const std::string& base_path, std::int16_t area, std::uint32_t fresh, std::uint32_t last,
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

    // The loaded range: the numbers of the file's records among the newest
    // LinkHistory numbers of the area (a first reading finds them). Every one
    // of its records is written back, so it must fit whole; the new range
    // takes what memory is left.
    std::uint32_t loaded_count = 0, lowest = 0;
    if (f) {
        const std::uint32_t from = last - std::min(last, g_history) + 1;
        std::uint32_t highest = 0;
        lowest = 0xFFFFFFFFu;
        const bool read_ok = read_records(f, [&](const std::uint8_t* rec) {
            const std::uint32_t n = slot_msg_number(rec);
            if (n < from || n > last) return;
            lowest = std::min(lowest, n);
            highest = std::max(highest, n);
        });
        if (!read_ok) {
            // Its records would be written back without the unread ones.
            read_failure(name, "exiting.");
            close_tracked(f);
            return 0;
        }
        if (highest != 0) loaded_count = highest - lowest + 1;
        std::rewind(f);
    }
    const std::uint64_t want = std::uint64_t{loaded_count} + fresh + 2;
    const std::uint32_t room = free_units(platform::free_memory(), 30u + 30u);
    if (std::uint64_t{loaded_count} + 2 + (fresh > 0 ? 1 : 0) > room) {
        log_fmt(LOG_ERROR, "Out of memory (lnk): %ld bytes short of happiness.",
                static_cast<long>(static_cast<std::int32_t>(static_cast<std::uint32_t>(want * kLinkRecordSize))));
        if (f) close_tracked(f);
        return 0;
    }
    // As in the importer: at most half of the room left, so that the next
    // run can load this one's records beside its own new ones.
    const std::uint32_t new_count = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(fresh, std::max<std::uint64_t>(1, (std::uint64_t{room} - loaded_count - 2) / 2)));
    const std::uint32_t slot_count = loaded_count + new_count + 2;

    g_out.current_area = area;
    g_out.file_name = name;
    g_out.base_path = base_path;
    g_out.slot_count = slot_count;
    g_out.new_count = new_count;
    g_out.fresh = fresh;
    g_out.loaded_count = loaded_count;
    g_out.first_new = pointer + 1;
    g_out.first_loaded = loaded_count ? lowest : last + 1;
    g_out.file_order.clear();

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

    const bool read_ok = read_records(f, [&](const std::uint8_t* rec) {
        std::uint32_t i = slot_msg_number(rec) - g_out.first_loaded;
        if (i >= g_out.loaded_count) return;  // outside the loaded range
        std::uint8_t* s = slot_at(g_out.slots, i);
        // A second record for this number takes the slot, which keeps its
        // place in the file order.
        const bool taken = slot_msg_number(s) != 0;
        std::memcpy(s, rec, kLinkRecordSize);
        if (!taken) g_out.file_order.push_back(i);
    });
    close_tracked(f);
    if (!read_ok) {
        read_failure(name, "exiting.");
        release_out_window();
        return 0;
    }
    return 1;
}

bool link_room_for(std::uint32_t n) {
    if (!g_out.slots) return true;
    const std::uint32_t past = n - g_out.first_new;
    return past >= g_out.fresh || past < g_out.new_count;
}

const LinkRecord* link_for_message(std::uint32_t n) {
    g_out.message_out = LinkRecord{};
    if (!g_out.slots) return &g_out.message_out;
    if (n - g_out.first_new < g_out.new_count) {
        std::uint8_t* s = slot_at(out_new_slots(), n - g_out.first_new);
        LinkRecord r;
        r.origin = g_bbs_address;
        r.serial = take_msgid_serial();
        r.msg_number = n;
        r.next_slot = slot_next(s);
        encode_link_record(r, std::span<std::uint8_t, kLinkRecordSize>(s, kLinkRecordSize));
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

std::string msgid_text_for(std::uint32_t n, std::uint32_t serial) {
    if (!g_out.slots || n == 0) return {};
    if (!g_out.texts_tried) {
        g_out.texts_tried = true;
        std::string name = mid_file_name(g_out.base_path, g_out.current_area);
        g_out.texts = open_tracked(name, "rb");
        if (g_out.texts) g_out.text_count = file_length(g_out.texts);
    }
    if (!g_out.texts) return {};
    // Lines come in ascending numbers: a binary search over the file's bytes
    // for the first line of number n or above. Every line starting before
    // lo has a lower number; every line starting at hi or after, not.
    std::uint64_t lo = 0, hi = g_out.text_count, start = 0, next = 0;
    std::uint32_t number = 0;
    std::string line_text;
    // A store that cannot be read counts as a damaged one: the record's own
    // form stands, for the rest of the area too.
    auto unreadable = [&]() {
        read_failure(mid_file_name(g_out.base_path, g_out.current_area),
                     "REPLY lines of the area take the link records' form.");
        close_tracked(g_out.texts);
        g_out.texts = nullptr;
        return std::string();
    };
    while (lo < hi) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        const TextLine got = read_text_line(g_out.texts, g_out.text_count, mid, start, next, number, line_text);
        if (got == TextLine::error) return unreadable();
        if (got == TextLine::end || number >= n)
            hi = mid;
        else
            lo = next;
    }
    // The last line of that number counts (a message imported again after
    // the message base lost it gets its number once more).
    std::string text;
    for (std::uint64_t at = lo;; at = next) {
        const TextLine got = read_text_line(g_out.texts, g_out.text_count, at, start, next, number, line_text);
        if (got == TextLine::error) return unreadable();
        if (got == TextLine::end || number != n) break;
        text = line_text;
    }
    // A text of another message that once had this number (a message base
    // cut back and filled again) does not stand for this one.
    const std::size_t blank = text.find_last_of(' ');
    if (blank == std::string::npos) return {};
    // A damaged store must not end the REPLY line early or cut the packed
    // text (a NUL ends it): such a text is none.
    if (text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) return {};
    char* end = nullptr;
    const unsigned long v = std::strtoul(text.c_str() + blank + 1, &end, 16);
    if (end == text.c_str() + blank + 1 || v != serial) return {};
    return text;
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

    // Every record of the file (up to LinkHistory) is held, so that the dupe
    // check sees them all and the save writes them all back; the new slots
    // take what memory is left, and further messages go into later windows.
    // An order of the records for the lookups is reckoned in too (4 bytes a
    // record), in case the file is not in serial order.
    const std::uint32_t free_bytes = platform::free_memory();
    const std::uint64_t in_file = f ? file_length(f) / kLinkRecordSize : 0;
    const std::uint32_t loaded = static_cast<std::uint32_t>(std::min<std::uint64_t>(in_file, g_history));
    const std::uint64_t index_units = (std::uint64_t{loaded} * 4 + kLinkRecordSize - 1) / kLinkRecordSize;
    const std::uint32_t room = free_units(free_bytes, 2u);
    const std::uint64_t least = std::uint64_t{loaded} + index_units + 2 + (count > 0 ? 1 : 0);
    const int on_disk = least > room && f ? open_on_disk(f, in_file, room, count) : 0;
    if (on_disk > 0) {
        g_in.file_name = name;
        g_in.base_path = base_path;
        g_in.current_area = area;
        return 1;
    }
    if (on_disk < 0) {
        read_failure(name, "the packet is kept.");
        close_tracked(f);
        error_seen = 1;
        return 0;
    }
    if (least > room) {
        const std::uint64_t needed = std::uint64_t{loaded} + index_units + static_cast<std::uint64_t>(count) + 2;
        const std::int64_t shortfall = static_cast<std::int64_t>((needed - room) * kLinkRecordSize) -
                                       static_cast<std::int64_t>(free_bytes);
        log_fmt(LOG_ERROR, "Out of memory (p.ids): %ld bytes short of happiness.",
                static_cast<long>(static_cast<std::int32_t>(static_cast<std::uint32_t>(shortfall))));
        if (f) close_tracked(f);
        return 0;
    }
    // A window takes at most half of the room left, so that the next one
    // still finds room for this one's records.
    const std::uint32_t new_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(
        static_cast<std::uint64_t>(count), std::max<std::uint64_t>(1, (room - loaded - index_units - 2) / 2)));
    const std::uint32_t slot_count = loaded + new_count + 2;

    // The loaded range is written whole by the load: only the rest is cleared.
    const std::size_t bytes = (static_cast<std::size_t>(slot_count) + 2) * kLinkRecordSize;
    g_in.slots = static_cast<std::uint8_t*>(alloc_tracked_unset(bytes));
    std::memset(slot_at(g_in.slots, loaded), 0, bytes - std::size_t{loaded} * kLinkRecordSize);
    g_in.slot_count = slot_count;
    g_in.loaded_count = loaded;
    g_in.file_name = name;
    g_in.base_path = base_path;

    LoadScan scan;
    scan.samples.reserve(loaded / kSampleStep + 1);
    if (f) {
        g_in.file_bytes = file_length(f);
        g_in.whole_file = in_file <= loaded;
        const bool read_ok = load_newest(f, g_in.slots, loaded, in_file, scan);
        close_tracked(f);
        if (!read_ok) {
            // Saved from what was read, the window would drop the rest.
            read_failure(name, "the packet is kept.");
            release_in_window();
            error_seen = 1;
            return 0;
        }
    }

    g_in.sorted = !scan.down;
    g_in.loaded_empty = scan.empty;
    g_in.by_serial.clear();
    g_in.samples.clear();
    if (g_in.sorted) {
        g_in.samples = std::move(scan.samples);
    } else {
        g_in.by_serial.resize(loaded);
        std::iota(g_in.by_serial.begin(), g_in.by_serial.end(), 0u);
        const std::uint8_t* slots = g_in.slots;
        std::stable_sort(g_in.by_serial.begin(), g_in.by_serial.end(), [slots](std::uint32_t a, std::uint32_t b) {
            return slot_serial(slot_at(slots, a)) < slot_serial(slot_at(slots, b));
        });
    }

    fill_marker(slot_at(g_in.slots, g_in.loaded_count));
    fill_marker(slot_at(g_in.slots, slot_count - 1));
    g_in.append = g_in.loaded_count + 1;
    g_in.current_area = area;
    return 1;
}

bool links_read_failed() { return g_in.read_failed; }

std::uint32_t find_link(const NetAddress& address, std::uint32_t serial) {
    if (!g_in.slots) return 0;
    std::uint8_t origin[kLinkOriginSize];
    put_le16(origin + 0, static_cast<std::uint16_t>(address.zone));
    put_le16(origin + 2, static_cast<std::uint16_t>(address.net));
    put_le16(origin + 4, static_cast<std::uint16_t>(address.node));
    put_le16(origin + 6, static_cast<std::uint16_t>(address.point));
    if (g_in.on_disk) return find_on_disk(origin, serial);
    const std::uint8_t* slots = g_in.slots;
    // Records of one serial come in slot order, so the first whose origin
    // matches is the first a scan of the loaded range would meet.
    if (g_in.sorted) {
        const std::uint32_t n = g_in.loaded_count;
        // New mail mostly carries serials above every older one.
        if (n == 0 || serial > slot_serial(slot_at(slots, n - 1))) return 0;
        // The first slot of the serial lies after the last sample below it
        // and not after the first sample at or above it.
        const auto& samples = g_in.samples;
        const std::size_t k =
            static_cast<std::size_t>(std::lower_bound(samples.begin(), samples.end(), serial) - samples.begin());
        std::uint32_t lo = k == 0 ? 0 : static_cast<std::uint32_t>((k - 1) * kSampleStep + 1);
        std::uint32_t hi = k < samples.size() ? static_cast<std::uint32_t>(k * kSampleStep) : n;
        while (lo < hi) {
            const std::uint32_t mid = lo + (hi - lo) / 2;
            if (slot_serial(slot_at(slots, mid)) < serial)
                lo = mid + 1;
            else
                hi = mid;
        }
        for (std::uint32_t i = lo; i < g_in.loaded_count && slot_serial(slot_at(slots, i)) == serial; ++i)
            if (std::memcmp(slot_at(slots, i), origin, sizeof origin) == 0) return slot_msg_number(slot_at(slots, i));
        return 0;
    }
    auto it = std::lower_bound(g_in.by_serial.begin(), g_in.by_serial.end(), serial,
                               [slots](std::uint32_t i, std::uint32_t v) { return slot_serial(slot_at(slots, i)) < v; });
    for (; it != g_in.by_serial.end() && slot_serial(slot_at(slots, *it)) == serial; ++it) {
        const std::uint8_t* s = slot_at(slots, *it);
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

bool links_in_full() { return g_in.slots && !g_in.save_pending && g_in.append >= g_in.slot_count - 1; }

void add_msgid_text(std::uint32_t msg_number, const std::string& text) {
    if (!g_in.slots || g_in.save_pending || text.empty() || text.size() > kTextMax ||
        text.find_first_of("\r\n") != std::string::npos)
        return;
    g_in.texts.emplace_back(msg_number, text);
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
    while (!g_in.texts.empty() && g_in.texts.back().first > above) g_in.texts.pop_back();
}

// ------------------------------------------------------------------ common

namespace {

// The order the exchange sort leaves, worked out in O(n log n): every slot p,
// in turn, is exchanged with each later slot whose serial is below its own.
// That sorts by serial; what remains is the order within a run of equal
// serials v. Seen from those slots, a pass moves the first of them only when
// it comes before every smaller serial still unsorted, and then to the place
// of the next smaller one: so they end in the order of a queue that takes
// them in file order and, for every smaller serial met behind the first of
// them, moves its head to its tail. The count of smaller serials between two
// of them comes from a Fenwick tree over the places.
//
// The exchange sort stops at the first slot without a message number; that is
// only foreseen here when the slots are records followed by empty slots
// (what both windows hold). false for any other layout.
bool exchange_order(const std::uint8_t* slots, std::size_t n, std::vector<std::uint32_t>& order) {
    std::size_t filled = 0;
    while (filled < n && !slot_empty(slot_at(slots, filled))) ++filled;
    if (filled == 0) return false;
    for (std::size_t i = filled; i < n; ++i)
        if (slot_serial(slot_at(slots, i)) != 0 || slot_msg_number(slot_at(slots, i)) != 0) return false;

    std::vector<std::uint64_t> keyed(n);
    for (std::size_t i = 0; i < n; ++i) keyed[i] = (std::uint64_t{slot_serial(slot_at(slots, i))} << 32) | i;
    std::sort(keyed.begin(), keyed.end());

    std::vector<std::uint32_t> tree(n + 1, 0);  // places of smaller serials seen so far
    auto add = [&](std::size_t i) {
        for (++i; i <= n; i += i & (~i + 1)) ++tree[i];
    };
    auto below = [&](std::size_t i) {  // how many of them lie before place i
        std::uint32_t c = 0;
        for (; i > 0; i -= i & (~i + 1)) c += tree[i];
        return c;
    };
    order.clear();
    order.reserve(n);
    std::vector<std::uint32_t> queue;
    for (std::size_t g = 0; g < n;) {
        std::size_t e = g + 1;
        while (e < n && (keyed[e] >> 32) == (keyed[g] >> 32)) ++e;
        if (e - g == 1) {
            order.push_back(static_cast<std::uint32_t>(keyed[g]));
        } else {
            queue.clear();
            for (std::size_t j = g; j < e; ++j) {
                const std::size_t at = static_cast<std::uint32_t>(keyed[j]);
                const std::size_t to = j + 1 < e ? static_cast<std::uint32_t>(keyed[j + 1]) : n;
                queue.push_back(static_cast<std::uint32_t>(at));
                const std::size_t turns = (below(to) - below(at + 1)) % queue.size();
                if (turns) std::rotate(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(turns), queue.end());
            }
            order.insert(order.end(), queue.begin(), queue.end());
        }
        for (std::size_t j = g; j < e; ++j) add(static_cast<std::uint32_t>(keyed[j]));
        g = e;
    }
    return true;
}

// The exchange sort itself, for layouts exchange_order does not foresee (a
// record without a serial, an empty slot among records). It runs over the
// serials and slot indexes only; the slots are permuted once at the end.
void exchange_sort(const std::uint8_t* slots, std::size_t n, std::vector<std::uint32_t>& index) {
    std::vector<std::uint32_t> serial(n), number(n);
    index.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* s = slot_at(slots, i);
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
                recompute(q / kBlock);
            }
            ++q;
        }
        serial[p] = cur;
        index[p] = cur_index;
        recompute(p / kBlock);
    }
}

}  // namespace

void sort_links(std::span<std::uint8_t> slots) {
    const std::size_t n = slots.size() / kLinkRecordSize;
    if (n < 2) return;
    std::vector<std::uint32_t> order;
    if (!exchange_order(slots.data(), n, order)) {
        if (n <= kExchangeSortMax) {
            exchange_sort(slots.data(), n, order);
        } else {
            order.resize(n);
            std::iota(order.begin(), order.end(), 0u);
            const std::uint8_t* base = slots.data();
            std::stable_sort(order.begin(), order.end(), [base](std::uint32_t a, std::uint32_t b) {
                return slot_serial(slot_at(base, a)) < slot_serial(slot_at(base, b));
            });
        }
    }
    std::size_t first = 0;
    while (first < n && order[first] == first) ++first;
    if (first == n) return;
    std::vector<std::uint8_t> copy(slots.begin() + static_cast<std::ptrdiff_t>(first * kLinkRecordSize), slots.end());
    for (std::size_t i = first; i < n; ++i)
        std::memcpy(slots.data() + i * kLinkRecordSize, copy.data() + (order[i] - first) * kLinkRecordSize,
                    kLinkRecordSize);
}

void reset_links_state() {
    release_out_window();
    release_in_window();
    g_out = OutWindow{};
    g_in = InWindow{};
    g_bbs_address = NetAddress{};
    g_history = kDefaultLinkHistory;
}
