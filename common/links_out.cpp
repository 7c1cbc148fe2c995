#include "common/links_out.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/journal.h"
#include "common/link_index.h"
#include "common/link_order.h"
#include "common/log.h"
#include "common/pointers.h"
#include "common/state.h"
#include "common/text.h"
#include "common/tracked.h"
#include "platform/platform.h"

LinksOut::LinksOut(std::string base_path, std::uint32_t history, const NetAddress& board)
    : base_path_(std::move(base_path)), history_(history > 0 ? history : 1), board_(board) {}

LinksOut::~LinksOut() { release(); }

void LinksOut::release() {
    if (slots_) free_tracked(slots_);
    slots_ = nullptr;
    area_ = 0;
    file_name_.clear();
    slot_count_ = loaded_count_ = 0;
    texts_.reset();
    file_order_.clear();
    file_order_.shrink_to_fit();
    new_count_ = fresh_ = 0;
    first_loaded_ = first_new_ = 0;
}

void LinksOut::close() { release(); }

std::uint8_t* LinksOut::new_slots() const { return link_slot::at(slots_, loaded_count_ + 1); }

LinksOpen LinksOut::open(std::int16_t area, std::uint32_t fresh, std::uint32_t last, std::uint32_t pointer) {
    if (area == area_) return LinksOpen::opened;
    if (area_ != 0 && save() != LinksSave::saved) return LinksOpen::not_saved;

    std::string name = link_area_file_name(base_path_, area, ".LNK");
    std::FILE* f = open_tracked(name, "rb");
    if (!f && link_file_present_but_unopened(name)) {
        log_fmt(LOG_ERROR, "%s exists but cannot be read... exiting.", name.c_str());
        return LinksOpen::unreadable;
    }

    // The loaded range: the numbers of the file's records among the newest
    // LinkHistory numbers of the area (a first reading finds them). Every one
    // of its records is written back, so it must fit whole; the new range
    // takes what memory is left.
    std::uint32_t loaded_count = 0, lowest = 0;
    if (f) {
        const std::uint32_t from = last - std::min(last, history_) + 1;
        std::uint32_t highest = 0;
        lowest = 0xFFFFFFFFu;
        const bool read_ok = read_link_records(f, [&](const std::uint8_t* rec) {
            const std::uint32_t n = link_slot::msg_number(rec);
            if (n < from || n > last) return;
            lowest = std::min(lowest, n);
            highest = std::max(highest, n);
        });
        if (!read_ok) {
            // Its records would be written back without the unread ones.
            log_link_read_failure(name, "exiting.");
            close_tracked(f);
            return LinksOpen::unreadable;
        }
        if (highest != 0) loaded_count = highest - lowest + 1;
        std::rewind(f);
    }
    const std::uint64_t want = std::uint64_t{loaded_count} + fresh + 2;
    const std::uint32_t room = free_link_units(platform::free_memory(), 30u + 30u);
    if (std::uint64_t{loaded_count} + 2 + (fresh > 0 ? 1 : 0) > room) {
        log_fmt(LOG_ERROR, "Out of memory (lnk): %ld bytes short of happiness.",
                static_cast<long>(static_cast<std::int32_t>(static_cast<std::uint32_t>(want * kLinkRecordSize))));
        if (f) close_tracked(f);
        return LinksOpen::no_memory;
    }
    // As in the importer: at most half of the room left, so that the next
    // run can load this one's records beside its own new ones.
    const std::uint32_t new_count = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(fresh, std::max<std::uint64_t>(1, (std::uint64_t{room} - loaded_count - 2) / 2)));
    const std::uint32_t slot_count = loaded_count + new_count + 2;

    area_ = area;
    file_name_ = name;
    slot_count_ = slot_count;
    new_count_ = new_count;
    fresh_ = fresh;
    loaded_count_ = loaded_count;
    first_new_ = pointer + 1;
    first_loaded_ = loaded_count ? lowest : last + 1;
    file_order_.clear();
    texts_.emplace(mid_file_name(base_path_, area));

    std::size_t bytes = static_cast<std::size_t>(slot_count) * kLinkRecordSize;
    slots_ = static_cast<std::uint8_t*>(alloc_tracked(bytes));
    if (debug_mode) {
        char ptr[16];
        format_pointer(ptr, slots_);
        log_fmt(LOG_NORMAL, "IDS allocated at: %s  ... %ld bytes for %d units\n", ptr, static_cast<long>(bytes),
                static_cast<int>(slot_count));
    }
    link_slot::fill_marker(link_slot::at(slots_, loaded_count_));
    link_slot::fill_marker(link_slot::at(slots_, slot_count - 1));
    if (!f) return LinksOpen::opened;

    const bool read_ok = read_link_records(f, [&](const std::uint8_t* rec) {
        std::uint32_t i = link_slot::msg_number(rec) - first_loaded_;
        if (i >= loaded_count_) return;  // outside the loaded range
        std::uint8_t* s = link_slot::at(slots_, i);
        // A second record for this number takes the slot, which keeps its
        // place in the file order.
        const bool taken = link_slot::msg_number(s) != 0;
        std::memcpy(s, rec, kLinkRecordSize);
        if (!taken) file_order_.push_back(i);
    });
    close_tracked(f);
    if (!read_ok) {
        log_link_read_failure(name, "exiting.");
        release();
        return LinksOpen::unreadable;
    }
    return LinksOpen::opened;
}

namespace {

// Of a save's bytes, those behind the records the link file already holds
// at its start go to the temporary; the ones before are only compared with
// the file. The bytes come a whole number of records at a time.
class TailSink {
public:
    TailSink(std::FILE* old, std::uint64_t old_bytes, std::FILE* out) : old_(old), old_bytes_(old_bytes), out_(out) {}

    bool put(const std::uint8_t* p, std::size_t n) {
        std::size_t same = 0;
        while (kept_ && same < n && at_ + same < old_bytes_) {
            const std::size_t want = static_cast<std::size_t>(
                std::min<std::uint64_t>({n - same, sizeof buf_, old_bytes_ - at_ - same}));
            const platform::ReadResult r = platform::read_at(old_, at_ + same, buf_, want);
            if (!r.whole()) {
                if (!r.failed()) errno = EIO;  // the file ended before its length
                read_failed_ = true;
                return false;
            }
            // memcmp first: it runs over megabytes that are mostly alike.
            const std::size_t m =
                std::memcmp(p + same, buf_, want) == 0
                    ? want
                    : static_cast<std::size_t>(std::mismatch(p + same, p + same + want, buf_).first - (p + same));
            same += m;
            if (m < want) break;
        }
        if (kept_ && same == n) {
            at_ += n;
            return true;
        }
        if (kept_) {
            same -= same % kLinkRecordSize;  // a record that differs goes whole
            at_ += same;
            kept_ = false;
        }
        written_ += n - same;
        return tracked_write(out_, p + same, n - same);
    }
    // The bytes of the file that stay: where the temporary's go.
    [[nodiscard]] std::uint64_t kept() const { return at_; }
    [[nodiscard]] std::uint64_t written() const { return written_; }
    [[nodiscard]] bool read_failed() const { return read_failed_; }

private:
    std::FILE* old_;
    std::uint64_t old_bytes_;
    std::FILE* out_;
    std::uint64_t at_ = 0;  // bytes compared alike so far (whole records)
    std::uint64_t written_ = 0;
    bool kept_ = true;  // no byte has differed yet
    bool read_failed_ = false;
    std::uint8_t buf_[16384];
};

// A save that failed: logged as a file that cannot be created always was.
LinksSave not_written(const std::string& name, bool staged) {
    if (staged)
        log_not_saved(name);
    else
        log_fmt(LOG_ERROR, "%s: No such file", name.c_str());
    return LinksSave::failed;
}

}  // namespace

LinksSave LinksOut::save() {
    if (area_ == 0) return LinksSave::saved;
    std::string temp;
    errno = EACCES;
    std::FILE* f = link_file_writable(file_name_) ? open_temp_tracked(file_name_, temp) : nullptr;
    const bool staged = journal_active();
    if (!f) return not_written(file_name_, staged);
    sort_links(std::span<std::uint8_t>(new_slots(), new_count_ * kLinkRecordSize));

    // A loaded record goes out with the slot of the record read after it in
    // next_slot (0xFFFF after the last), as the window always wrote them; only
    // the low 16 bits of a slot index fit the field, which nobody reads.
    LinkMergeSave m;
    const std::vector<std::uint32_t>& order = file_order_;
    for (std::size_t i = 0; i < order.size(); ++i) {
        std::uint8_t* s = link_slot::at(slots_, order[i]);
        put_le16(s + kLinkNextSlotAt,
                 i + 1 < order.size() ? static_cast<std::uint16_t>(order[i + 1]) : std::uint16_t{0xFFFF});
        if (!link_slot::empty(s)) m.older.push_back(s);
    }
    add_filled_links(m.newer, new_slots(), new_count_);

    // In a run that sends mail the file waits for the run's commit: there
    // only the bytes behind what the file holds already are staged (its
    // records end up the same as when it is written anew), and put in at
    // the commit.
    std::string name = file_name_;
    // Opened beside the window's load, untracked and without the wait for
    // a lock: a file that cannot be opened at once is written whole.
    platform::FileError open_err = platform::FileError::none;
    std::FILE* old = staged ? platform::open_file(name, "rb", &open_err) : nullptr;
    std::uint64_t old_bytes = 0;
    if (old && !platform::stream_length(old, &old_bytes)) old_bytes = 0;
    TailSink tail(old, old_bytes, f);
    bool ok = old_bytes > 0 ? m.write([&tail](const std::uint8_t* p, std::size_t n) { return tail.put(p, n); }, history_)
                            : m.write(f, history_);
    if (old) (void)platform::close_read_stream(old);
    if (!ok && tail.read_failed()) {
        // The file could not be read again: it is written anew.
        log_link_read_failure(name, "it is written anew.");
        discard_temp(f, temp);
        f = open_temp_tracked(name, temp);
        ok = f && m.write(f, history_);
        tail = TailSink(nullptr, 0, nullptr);
    }

    if (debug_mode) log_fmt(LOG_NORMAL, "Saving MSGID database for area: %d", area_);
    const std::string index = link_index_name(base_path_, area_);
    release();
    if (!ok) {
        int e = errno;
        discard_temp(f, temp);
        errno = e;
        return not_written(name, staged);
    }
    const std::uint64_t kept = tail.kept();
    if (kept > 0 && kept == old_bytes && tail.written() == 0) {
        discard_temp(f, temp);  // the file holds these very bytes
        return LinksSave::saved;
    }
    // An index of the file's first bytes stays true while they do.
    if (!link_index_within(index, kept) && !drop_link_index(index, base_path_)) {
        discard_temp(f, temp);
        return not_written(name, staged);
    }
    if (kept > 0) {
        if (!journal_stage_tail(f, temp, name, kept)) return not_written(name, staged);
        return LinksSave::saved;
    }
    if (!(staged ? journal_stage(f, temp, name, PlaceRule::replace) : commit_replace(f, temp, name)))
        return not_written(name, staged);
    return LinksSave::saved;
}

bool LinksOut::room_for(std::uint32_t n) const {
    if (!slots_) return true;
    const std::uint32_t past = n - first_new_;
    return past >= fresh_ || past < new_count_;
}

const LinkRecord* LinksOut::for_message(std::uint32_t n, MsgidSerial& serial) {
    message_out_ = LinkRecord{};
    if (!slots_) return &message_out_;
    if (n - first_new_ < new_count_) {
        std::uint8_t* s = link_slot::at(new_slots(), n - first_new_);
        LinkRecord r;
        r.origin = board_;
        r.serial = serial.take();
        r.msg_number = n;
        r.next_slot = link_slot::next(s);
        encode_link_record(r, std::span<std::uint8_t, kLinkRecordSize>(s, kLinkRecordSize));
        message_out_ = r;
    } else if (n - first_loaded_ < loaded_count_) {
        message_out_ = link_slot::decode(link_slot::at(slots_, n - first_loaded_));
    }
    return &message_out_;
}

const LinkRecord* LinksOut::for_reply(std::uint32_t n) {
    if (!slots_) return nullptr;
    if (n - first_new_ < new_count_) {
        const std::uint8_t* s = link_slot::at(new_slots(), n - first_new_);
        if (link_slot::serial(s) != 0) {
            reply_out_ = link_slot::decode(s);
            return &reply_out_;
        }
    }
    if (n - first_loaded_ < loaded_count_) {
        reply_out_ = link_slot::decode(link_slot::at(slots_, n - first_loaded_));
        return &reply_out_;
    }
    return nullptr;
}

std::string LinksOut::msgid_text_for(std::uint32_t n, std::uint32_t serial) {
    if (!slots_ || !texts_) return {};
    return texts_->text_for(n, serial);
}
