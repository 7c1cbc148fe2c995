#include "common/links_in.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <utility>

#include <sys/types.h>

#include "common/link_index.h"
#include "common/link_order.h"
#include "common/log.h"
#include "common/tracked.h"
#include "platform/platform.h"

namespace {

constexpr std::size_t kDiskBlock = kLinkIndexBlock;  // records a lookup on disk reads at once
constexpr std::size_t kSampleStep = 32;  // loaded slots a lookup sample stands for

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
            samples.push_back(link_slot::serial(link_slot::at(s, from)));
            for (std::size_t i = from; i < end; ++i) {
                const std::uint8_t* r = link_slot::at(s, i);
                const std::uint32_t serial = link_slot::serial(r);
                down |= serial < prev;
                empty |= (serial == 0) | (link_slot::msg_number(r) == 0);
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
    const bool read_ok = read_link_records(f, [&](const std::uint8_t* rec) {
        Candidate c;
        c.useful = !link_slot::empty(rec);
        c.number = link_slot::msg_number(rec);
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
    for (std::size_t i = 0; i < kept.size(); ++i) std::memcpy(link_slot::at(dest, i), kept[i].bytes, kLinkRecordSize);
    std::memset(link_slot::at(dest, kept.size()), 0, (cap - kept.size()) * kLinkRecordSize);
    scan.scan(dest, cap);
    return true;
}

// The length of a link file from the file system: file_length seeks the
// stream, and a seek of a stream open for reading fills its buffer anew
// (up to 64 KiB of the file's end read for nothing).
std::uint64_t length_of(std::FILE* f) {
    std::uint64_t n = 0;
    return platform::stream_length(f, &n) ? n : file_length(f);
}

}  // namespace

LinksIn::LinksIn(std::string base_path, std::uint32_t history)
    : base_path_(std::move(base_path)), history_(history > 0 ? history : 1) {}

LinksIn::~LinksIn() { release(); }

void LinksIn::close_disk() {
    if (disk_) close_tracked(disk_);
    disk_ = nullptr;
}

void LinksIn::release() {
    close_disk();
    on_disk_ = false;
    disk_records_ = 0;
    disk_last_serial_ = 0;
    block_first_.clear();
    block_first_.shrink_to_fit();
    block_.clear();
    block_.shrink_to_fit();
    disk_empty_ = false;
    indexed_ = false;
    index_name_.clear();
    read_failed_ = false;
    if (slots_) free_tracked(slots_);
    slots_ = nullptr;
    area_ = 0;
    file_name_.clear();
    slot_count_ = loaded_count_ = 0;
    append_ = 0;
    save_pending_ = false;
    sorted_ = true;
    whole_file_ = false;
    file_bytes_ = 0;
    by_serial_.clear();
    by_serial_.shrink_to_fit();
    samples_.clear();
    loaded_empty_ = false;
    texts_.clear();
}

void LinksIn::close() { release(); }

// When the new records all sort behind the file's last one, the merge is
// the file followed by them: they are appended in place of rewriting the
// file (a torn append leaves whole records of messages already filed, and a
// part record, which every reading passes over and the next append writes
// over). False when that does not apply or the append could not be made
// whole; the caller then writes the file anew.
bool LinksIn::append_window(const std::vector<const std::uint8_t*>& newer) {
    std::uint64_t loaded;
    std::uint32_t last_serial;
    if (on_disk_) {
        // An empty record stays out of a rewrite: the file is written anew.
        if (disk_empty_) return false;
        loaded = disk_records_;
        last_serial = disk_last_serial_;
    } else {
        loaded = loaded_count_;
        if (!whole_file_ || !sorted_ || loaded == 0 || loaded_empty_) return false;
        last_serial = link_slot::serial(link_slot::at(slots_, loaded_count_ - 1));
    }
    if (!std::is_sorted(newer.begin(), newer.end(), [](const std::uint8_t* x, const std::uint8_t* y) {
            return link_slot::serial(x) < link_slot::serial(y);
        }))
        return false;
    if (!newer.empty() && link_slot::serial(newer.front()) < last_serial) return false;
    // On disk the bound is not applied (the records were not all read); a
    // later window with room for them cuts the file to it.
    if (!on_disk_ && loaded + newer.size() > history_) return false;
    if (newer.empty()) return true;  // the file stays as it is
    if (!link_file_writable(file_name_)) return false;
    std::FILE* f = open_tracked(file_name_, "rb+");
    if (!f) return false;
    // Unbuffered, so that the seek to the end of the records reads nothing
    // (the records go in 64 KiB writes of their own).
    std::setvbuf(f, nullptr, _IONBF, 0);
    // Someone else wrote to it since the load: write it anew from the window.
    bool ok = length_of(f) == file_bytes_ && fseeko(f, static_cast<off_t>(loaded * kLinkRecordSize), SEEK_SET) == 0 &&
              LinkMergeWriter(f, newer).finish();
    if (!owed_ || !ok) return sync_and_close(f) && ok;
    if (!tracked_flush(f)) {
        (void)sync_and_close(f, false);
        return false;
    }
    owed_->owe(f, file_name_);
    return true;
}

// The merge save of a window whose older records stay on disk: the file is
// read again as it is merged (empty records passed over, the older first on
// equal serials).
bool LinksIn::write_disk_merge(std::FILE* out, const std::vector<const std::uint8_t*>& newer) {
    std::string name = file_name_;
    std::FILE* in = open_tracked(name, "rb");
    if (!in) return false;
    LinkMergeWriter w(out, newer);
    // The records the window was opened on: what a failed append left
    // behind them is not taken twice.
    std::uint64_t left = disk_records_;
    const bool read_ok = read_link_records(in, [&](const std::uint8_t* rec) {
        if (left == 0) return;
        --left;
        if (!link_slot::empty(rec)) w.older(rec);
    });
    if (!read_ok) log_link_read_failure(name, "the packet is kept.");
    close_tracked(in);
    return w.finish() && read_ok;
}

// Writes the window's links back atomically. On any failure nothing is
// replaced, the window is kept for the next try and false is returned.
bool LinksIn::save_window() {
    std::uint8_t* new_slots = link_slot::at(slots_, loaded_count_ + 1);
    std::uint32_t new_count = slot_count_ - loaded_count_ - 2;
    sort_links(std::span<std::uint8_t>(new_slots, new_count * kLinkRecordSize));
    LinkMergeSave m;
    add_filled_links(m.newer, new_slots, new_count);

    close_disk();  // the save opens the file afresh
    bool ok = append_window(m.newer);
    if (!ok) {
        std::string temp;
        std::FILE* f = link_file_writable(file_name_) ? open_temp_tracked(file_name_, temp) : nullptr;
        if (!f) return false;
        if (!drop_link_index(link_index_name(base_path_, area_), base_path_)) {
            discard_temp(f, temp);
            return false;
        }
        if (on_disk_) {
            ok = write_disk_merge(f, m.newer);
        } else {
            add_filled_links(m.older, slots_, loaded_count_);
            ok = m.write(f, history_);
        }
        if (!ok) {
            discard_temp(f, temp);
            return false;
        }
        // On a failed final flush or rename the window stays for the next try.
        // VeltoIn syncs MsgBasePath once a packet, before the packet goes.
        if (!commit_replace(f, temp, file_name_, false)) return false;
    }
    append_mid_entries(base_path_, area_, texts_);
    release();
    return true;
}

LinksSave LinksIn::save() {
    if (area_ == 0) return LinksSave::saved;
    if (!save_window()) {
        save_pending_ = true;
        return LinksSave::failed;
    }
    return LinksSave::saved;
}

// Opens a window whose older records stay in the file f (open, read from its
// start): only when they are in serial order, and room is left for the block
// index and at least one new slot. f is kept open for the lookups. 1 when
// opened, 0 when it does not apply, -1 (errno set) on a read error.
int LinksIn::open_on_disk(std::FILE* f, std::int16_t area, std::uint64_t bytes, std::uint32_t room,
                          std::int32_t count) {
    const std::uint64_t in_file = bytes / kLinkRecordSize;
    const std::uint64_t blocks = (in_file + kDiskBlock - 1) / kDiskBlock;
    const std::uint64_t fixed_units =
        (blocks * 4 + kDiskBlock * kLinkRecordSize + kLinkRecordSize - 1) / kLinkRecordSize;
    if (fixed_units + 3 > room) return 0;
    const bool indexed = in_file >= kLinkIndexMin;
    std::string index_name = link_index_name(base_path_, area);
    // An index that describes the file, or the start of it (the records
    // appended since are read here), spares the reading of the file whole:
    // only what follows what it covers needs proving.
    LinkFileIndex index;
    std::uint64_t n = 0;
    if (indexed && load_link_index(index_name, f, bytes, index)) {
        n = index.lnk_bytes / kLinkRecordSize;
        if (n != in_file && fseeko(f, static_cast<off_t>(index.lnk_bytes), SEEK_SET) != 0) return -1;
    } else {
        index = LinkFileIndex{};
    }
    const std::uint64_t known = n;
    index.block_first.reserve(static_cast<std::size_t>(blocks));
    bool sorted = true;
    const bool read_ok = n == in_file || read_link_records(f, [&](const std::uint8_t* rec) {
        const std::uint32_t serial = link_slot::serial(rec);
        if (serial < index.last_serial) sorted = false;
        index.last_serial = serial;
        index.has_empty |= link_slot::empty(rec);
        if (n % kDiskBlock == 0) index.block_first.push_back(serial);
        ++n;
    });
    if (!read_ok) return -1;
    if (!sorted || n != in_file) {
        std::rewind(f);
        return 0;
    }
    if (indexed && (known == 0 || n - known >= kLinkIndexRefresh)) {
        index.lnk_bytes = n * kLinkRecordSize;
        if (link_tail_sum(f, index.lnk_bytes, index.tail_sum)) (void)save_link_index(index_name, index);
    }
    const std::uint32_t new_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(
        static_cast<std::uint64_t>(count), std::max<std::uint64_t>(1, (room - fixed_units - 2) / 2)));
    const std::uint32_t slot_count = new_count + 2;
    slots_ = static_cast<std::uint8_t*>(alloc_tracked((static_cast<std::size_t>(slot_count) + 2) * kLinkRecordSize));
    slot_count_ = slot_count;
    loaded_count_ = 0;
    link_slot::fill_marker(link_slot::at(slots_, 0));
    link_slot::fill_marker(link_slot::at(slots_, slot_count - 1));
    append_ = 1;
    on_disk_ = true;
    disk_ = f;
    disk_records_ = in_file;
    disk_last_serial_ = index.last_serial;
    disk_empty_ = index.has_empty;
    file_bytes_ = bytes;
    block_first_ = std::move(index.block_first);
    indexed_ = indexed;
    index_name_ = std::move(index_name);
    block_.resize(kDiskBlock * kLinkRecordSize);
    return 1;
}

// find for a window on disk: from the block before the first one that
// starts at or above the serial, the records of that serial in file order.
std::uint32_t LinksIn::find_on_disk(const std::uint8_t* origin, std::uint32_t serial) {
    // New mail mostly carries serials above every older one: no block to read.
    if (!disk_ || disk_records_ == 0 || serial > disk_last_serial_) return 0;
    const auto& first = block_first_;
    std::size_t b = static_cast<std::size_t>(std::lower_bound(first.begin(), first.end(), serial) - first.begin());
    if (b > 0) --b;
    for (; b < first.size(); ++b) {
        const std::uint64_t at = std::uint64_t{b} * kDiskBlock;
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kDiskBlock, disk_records_ - at));
        const platform::ReadResult r =
            platform::read_at(disk_, at * kLinkRecordSize, block_.data(), want * kLinkRecordSize);
        if (!r.whole()) {
            // A record that cannot be read cannot tell a duplicate either:
            // the area stops at the next message.
            if (!r.failed()) errno = EIO;
            log_link_read_failure(file_name_, "the packet is kept.");
            read_failed_ = true;
            return 0;
        }
        if (link_slot::serial(block_.data()) != first[b]) {
            // The file is not what its index (or the reading at the open)
            // said: no answer can be trusted. A stale index goes, so that the
            // next run reads the file afresh.
            if (indexed_) {
                log_fmt(LOG_ERROR, "%s does not match %s: it is rebuilt ... the packet is kept.", index_name_.c_str(),
                        file_name_.c_str());
                (void)platform::remove_file(index_name_);
            } else {
                log_fmt(LOG_ERROR, "%s changed while it was searched ... the packet is kept.", file_name_.c_str());
            }
            read_failed_ = true;
            return 0;
        }
        for (std::size_t i = 0; i < want; ++i) {
            const std::uint8_t* rec = link_slot::at(block_.data(), i);
            if (link_slot::serial(rec) < serial) continue;
            if (link_slot::serial(rec) > serial) return 0;
            if (std::memcmp(rec, origin, kLinkOriginSize) == 0) return link_slot::msg_number(rec);
        }
    }
    return 0;
}

LinksOpen LinksIn::open(std::int16_t area, std::int32_t count) {
    if (area == area_ && !save_pending_) return LinksOpen::opened;
    if (area_ != 0 && save() != LinksSave::saved) return LinksOpen::not_saved;
    if (count < 0) count = 0;

    std::string name = link_area_file_name(base_path_, area, ".LNK");
    if (owed_ && !owed_->sync(name)) return LinksOpen::not_saved;
    std::FILE* f = open_tracked(name, "rb+");
    if (!f && link_file_present_but_unopened(name)) {
        log_fmt(LOG_ERROR, "%s exists but cannot be read... the packet is kept.", name.c_str());
        return LinksOpen::unreadable;
    }

    // Every record of the file (up to LinkHistory) is held, so that the dupe
    // check sees them all and the save writes them all back; the new slots
    // take what memory is left, and further messages go into later windows.
    // An order of the records for the lookups is reckoned in too (4 bytes a
    // record), in case the file is not in serial order.
    const std::uint32_t free_bytes = platform::free_memory();
    const std::uint64_t file_bytes = f ? length_of(f) : 0;
    const std::uint64_t in_file = file_bytes / kLinkRecordSize;
    const std::uint32_t loaded = static_cast<std::uint32_t>(std::min<std::uint64_t>(in_file, history_));
    const std::uint64_t index_units = (std::uint64_t{loaded} * 4 + kLinkRecordSize - 1) / kLinkRecordSize;
    const std::uint32_t room = free_link_units(free_bytes, 2u);
    const std::uint64_t least = std::uint64_t{loaded} + index_units + 2 + (count > 0 ? 1 : 0);
    // A big file in serial order stays on disk whenever its records and the
    // new ones are all kept: lookups then read one block of it, and the
    // save appends to it (the bytes are those of a load and merge).
    const bool big = in_file >= kLinkIndexMin && in_file + static_cast<std::uint64_t>(count) <= history_;
    const int on_disk = (least > room || big) && f ? open_on_disk(f, area, file_bytes, room, count) : 0;
    if (on_disk > 0) {
        file_name_ = name;
        area_ = area;
        return LinksOpen::opened;
    }
    if (on_disk < 0) {
        log_link_read_failure(name, "the packet is kept.");
        close_tracked(f);
        return LinksOpen::unreadable;
    }
    if (least > room) {
        const std::uint64_t needed = std::uint64_t{loaded} + index_units + static_cast<std::uint64_t>(count) + 2;
        const std::int64_t shortfall =
            static_cast<std::int64_t>((needed - room) * kLinkRecordSize) - static_cast<std::int64_t>(free_bytes);
        log_fmt(LOG_ERROR, "Out of memory (p.ids): %ld bytes short of happiness.",
                static_cast<long>(static_cast<std::int32_t>(static_cast<std::uint32_t>(shortfall))));
        if (f) close_tracked(f);
        return LinksOpen::no_memory;
    }
    // A window takes at most half of the room left, so that the next one
    // still finds room for this one's records.
    const std::uint32_t new_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(
        static_cast<std::uint64_t>(count), std::max<std::uint64_t>(1, (room - loaded - index_units - 2) / 2)));
    const std::uint32_t slot_count = loaded + new_count + 2;

    // The loaded range is written whole by the load: only the rest is cleared.
    const std::size_t bytes = (static_cast<std::size_t>(slot_count) + 2) * kLinkRecordSize;
    slots_ = static_cast<std::uint8_t*>(alloc_tracked_unset(bytes));
    std::memset(link_slot::at(slots_, loaded), 0, bytes - std::size_t{loaded} * kLinkRecordSize);
    slot_count_ = slot_count;
    loaded_count_ = loaded;
    file_name_ = name;

    LoadScan scan;
    scan.samples.reserve(loaded / kSampleStep + 1);
    if (f) {
        file_bytes_ = file_bytes;
        whole_file_ = in_file <= loaded;
        const bool read_ok = load_newest(f, slots_, loaded, in_file, scan);
        close_tracked(f);
        if (!read_ok) {
            // Saved from what was read, the window would drop the rest.
            log_link_read_failure(name, "the packet is kept.");
            release();
            return LinksOpen::unreadable;
        }
    }

    sorted_ = !scan.down;
    loaded_empty_ = scan.empty;
    by_serial_.clear();
    samples_.clear();
    if (sorted_) {
        samples_ = std::move(scan.samples);
    } else {
        by_serial_.resize(loaded);
        std::iota(by_serial_.begin(), by_serial_.end(), 0u);
        const std::uint8_t* slots = slots_;
        std::stable_sort(by_serial_.begin(), by_serial_.end(), [slots](std::uint32_t a, std::uint32_t b) {
            return link_slot::serial(link_slot::at(slots, a)) < link_slot::serial(link_slot::at(slots, b));
        });
    }

    link_slot::fill_marker(link_slot::at(slots_, loaded_count_));
    link_slot::fill_marker(link_slot::at(slots_, slot_count - 1));
    append_ = loaded_count_ + 1;
    area_ = area;
    return LinksOpen::opened;
}

std::uint32_t LinksIn::find(const NetAddress& address, std::uint32_t serial) {
    if (!slots_) return 0;
    std::uint8_t origin[kLinkOriginSize];
    link_slot::put_origin(origin, address);
    if (on_disk_) return find_on_disk(origin, serial);
    const std::uint8_t* slots = slots_;
    // Records of one serial come in slot order, so the first whose origin
    // matches is the first a scan of the loaded range would meet.
    if (sorted_) {
        const std::uint32_t n = loaded_count_;
        // New mail mostly carries serials above every older one.
        if (n == 0 || serial > link_slot::serial(link_slot::at(slots, n - 1))) return 0;
        // The first slot of the serial lies after the last sample below it
        // and not after the first sample at or above it.
        const auto& samples = samples_;
        const std::size_t k =
            static_cast<std::size_t>(std::lower_bound(samples.begin(), samples.end(), serial) - samples.begin());
        std::uint32_t lo = k == 0 ? 0 : static_cast<std::uint32_t>((k - 1) * kSampleStep + 1);
        std::uint32_t hi = k < samples.size() ? static_cast<std::uint32_t>(k * kSampleStep) : n;
        while (lo < hi) {
            const std::uint32_t mid = lo + (hi - lo) / 2;
            if (link_slot::serial(link_slot::at(slots, mid)) < serial)
                lo = mid + 1;
            else
                hi = mid;
        }
        for (std::uint32_t i = lo; i < loaded_count_ && link_slot::serial(link_slot::at(slots, i)) == serial; ++i)
            if (std::memcmp(link_slot::at(slots, i), origin, kLinkOriginSize) == 0)
                return link_slot::msg_number(link_slot::at(slots, i));
        return 0;
    }
    auto it = std::lower_bound(by_serial_.begin(), by_serial_.end(), serial, [slots](std::uint32_t i, std::uint32_t v) {
        return link_slot::serial(link_slot::at(slots, i)) < v;
    });
    for (; it != by_serial_.end() && link_slot::serial(link_slot::at(slots, *it)) == serial; ++it) {
        const std::uint8_t* s = link_slot::at(slots, *it);
        if (std::memcmp(s, origin, kLinkOriginSize) == 0) return link_slot::msg_number(s);
    }
    return 0;
}

void LinksIn::add(const NetAddress& address, std::uint32_t serial, std::uint32_t msg_number) {
    // Never past the new slots onto the end marker.
    if (!slots_ || append_ >= slot_count_ - 1) return;
    std::uint8_t* s = link_slot::at(slots_, append_);
    link_slot::put_origin(s, address);
    put_le32(s + kLinkSerialAt, serial);
    put_le32(s + kLinkMsgNumberAt, msg_number);
    ++append_;
}

bool LinksIn::full() const { return slots_ && !save_pending_ && append_ >= slot_count_ - 1; }

void LinksIn::add_msgid_text(std::uint32_t msg_number, const std::string& text) {
    if (!slots_ || save_pending_ || text.empty() || text.size() > kMidTextMax ||
        text.find_first_of("\r\n") != std::string::npos)
        return;
    texts_.push_back({msg_number, text});
}

void LinksIn::discard_above(std::int16_t area, std::uint32_t above) {
    if (!slots_ || area == 0 || area_ != area || save_pending_) return;
    // New records come in ascending message numbers: the unwanted ones are the last.
    const std::uint32_t first_new = loaded_count_ + 1;
    while (append_ > first_new) {
        std::uint8_t* s = link_slot::at(slots_, append_ - 1);
        if (link_slot::msg_number(s) <= above) break;
        std::memset(s, 0, kLinkRecordSize);
        --append_;
    }
    while (!texts_.empty() && texts_.back().number > above) texts_.pop_back();
}
