#include "common/pointers.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/journal.h"
#include "common/le.h"
#include "common/log.h"
#include "common/state.h"
#include "common/tracked.h"
#include "platform/platform.h"

PointersFile decode_pointers(std::span<const std::uint8_t> b) {
    PointersFile p;
    p.serial = get_le32(b.data());
    p.high.resize((b.size() - 4) / 4);
    for (std::size_t i = 0; i < p.high.size(); ++i) p.high[i] = get_le32(b.data() + 4 + 4 * i);
    return p;
}

void encode_pointers(const PointersFile& p, std::span<std::uint8_t> b) {
    put_le32(b.data(), p.serial);
    for (std::size_t i = 0; i < p.high.size(); ++i) put_le32(b.data() + 4 + 4 * i, p.high[i]);
}

std::uint32_t MsgidSerial::take() {
    if (next_ == 0) next_ = 1;
    const std::uint32_t serial = next_++;
    if (next_ == 0) {
        next_ = 1;
        wrapped_ = true;
    }
    return serial;
}

HighPointers::~HighPointers() {
    // A table never saved goes quietly, as it would with the process: the
    // block is alloc_tracked's (calloc), its release was never a log line.
    std::free(high_);
}

void HighPointers::release() {
    if (high_) free_tracked(high_);
    high_ = nullptr;
    count_ = 0;
}

PointersLoad HighPointers::load(int max_area) {
    release();
    serial_ = MsgidSerial();
    std::string name = kPointersFileName;
    std::FILE* f = open_tracked(name, "rb");
    if (!f) {
        // Only a file that is not there is a first run. One that is there but
        // cannot be read would otherwise reset every pointer and send the whole
        // message base again under new MSGIDs.
        platform::FileError why = platform::check_access(kPointersFileName, false);
        if (why != platform::FileError::not_found && why != platform::FileError::path_not_found) {
            log_fmt(LOG_ERROR, "%s exists but cannot be read... exiting.", kPointersFileName);
            return PointersLoad::unreadable;
        }
    }
    const std::uint64_t length = f ? file_length(f) : 0;
    if (f && length < 4) {
        log_fmt(LOG_ERROR, "%s is damaged (%u bytes, too short for its serial)... exiting.", kPointersFileName,
                static_cast<unsigned>(length));
        close_tracked(f);
        return PointersLoad::damaged;
    }
    int stored = f ? static_cast<int>(length / 4) - 1 : 0;
    std::uint16_t count = max_area > 0 ? static_cast<std::uint16_t>(max_area) : 0;
    if (debug_mode) log_fmt(LOG_NORMAL, "%s contains %d high pointers.", kPointersFileName, stored);

    std::uint32_t* high = static_cast<std::uint32_t*>(alloc_tracked((static_cast<std::size_t>(count) + 3) * 4));
    if (f) {
        // The serial and the entries wanted, in one read.
        std::size_t want = 4 + 4 * static_cast<std::size_t>(std::min<std::uint32_t>(stored, count));
        std::vector<std::uint8_t> buf(want);
        const platform::ReadResult r = platform::read_stream(f, buf.data(), want);
        if (!r.whole()) {
            // Short of the length measured: not the file's end, an error.
            log_fmt(LOG_ERROR, "%s exists but cannot be read (%s) ... exiting.", kPointersFileName,
                    std::strerror(r.failed() && errno ? errno : EIO));
            close_tracked(f);
            free_tracked(high);
            return PointersLoad::read_failed;
        }
        const PointersFile stored_file = decode_pointers(buf);
        serial_.next_ = stored_file.serial;
        std::copy(stored_file.high.begin(), stored_file.high.end(), high + 1);
    }
    // After a wrap the serial goes on from 1: raised to the clock it would
    // meet the serials used before the wrap again.
    std::uint32_t now = static_cast<std::uint32_t>(platform::now());
    const bool wrapped = f && platform::file_exists(kSerialWrapFileName);
    if (now > serial_.next_ && !wrapped) serial_.next_ = now;
    if (f) close_tracked(f);
    count_ = count;
    high_ = high;
    if (debug_mode) log_fmt(LOG_NORMAL, "Pointers loaded: %d ... total: %d.", stored, static_cast<int>(count));
    return PointersLoad::loaded;
}

PointersSave HighPointers::save() {
    std::string final_name = kPointersFileName;
    PointersFile file{serial_.next_, std::vector<std::uint32_t>(count_, 0)};
    if (high_) std::copy(high_ + 1, high_ + 1 + count_, file.high.begin());
    std::vector<std::uint8_t> buf(4 + 4 * file.high.size());
    encode_pointers(file, buf);

    if (serial_.wrapped_) {
        // On disk before a pointers file holds a serial from after the wrap.
        std::string wrap_temp;
        std::FILE* w = open_temp_tracked(kSerialWrapFileName, wrap_temp);
        if (!w || !commit_replace(w, wrap_temp, kSerialWrapFileName)) {
            log_fmt(LOG_ERROR, "%s: No such file", kSerialWrapFileName);
            return PointersSave::not_written;
        }
        serial_.wrapped_ = false;
    }

    // Written whole beside the old file and moved over it: a crash or a full
    // disk leaves the old pointers or the new ones, never a torn file.
    std::string temp_name;
    std::FILE* f = open_temp_tracked(final_name, temp_name);
    bool ok = f != nullptr;
    if (ok && !tracked_write(f, buf.data(), buf.size())) {
        int e = errno;
        discard_temp(f, temp_name);
        errno = e;
        ok = false;
    }
    if (ok && debug_mode) log_fmt(LOG_NORMAL, "Saving %u high pointers.", static_cast<unsigned>(count_));
    // In a run that sends mail the new pointers wait for the run's commit.
    const bool staged = journal_active();
    if (ok) ok = staged ? journal_stage(f, temp_name, final_name, PlaceRule::replace)
                        : commit_replace(f, temp_name, final_name);
    if (!ok && staged) return PointersSave::not_staged;
    if (!ok) {
        log_fmt(LOG_ERROR, "%s: No such file", kPointersFileName);
        return PointersSave::not_written;
    }
    release();
    return PointersSave::saved;
}
