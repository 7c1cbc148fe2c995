#include "common/pointers.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/journal.h"
#include "common/le.h"
#include "common/log.h"
#include "common/state.h"
#include "common/tracked.h"
#include "platform/platform.h"

namespace {
struct SerialState {
    std::uint32_t next = 0;  // the MSGID serial the next take gives (0: not set yet)
    bool wrapped = false;    // in this run: POINTERS.WRP is written before the pointers
};
SerialState g_serial;
}  // namespace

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

std::uint32_t take_msgid_serial() {
    if (g_serial.next == 0) g_serial.next = 1;
    const std::uint32_t serial = g_serial.next++;
    if (g_serial.next == 0) {
        g_serial.next = 1;
        g_serial.wrapped = true;
    }
    return serial;
}

std::uint32_t msgid_serial_now() { return g_serial.next; }

void set_msgid_serial_for_test(std::uint32_t serial) { g_serial.next = serial; }

HighPointers load_high_pointers(int max_area) {
    std::string name = kPointersFileName;
    std::FILE* f = open_tracked(name, "rb");
    if (!f) {
        // Only a file that is not there is a first run. One that is there but
        // cannot be read would otherwise reset every pointer and send the whole
        // message base again under new MSGIDs.
        platform::FileError why = platform::check_access(kPointersFileName, false);
        if (why != platform::FileError::not_found && why != platform::FileError::path_not_found) {
            log_fmt(LOG_ERROR, "%s exists but cannot be read... exiting.", kPointersFileName);
            end_program(1);
        }
    }
    const std::uint64_t length = f ? file_length(f) : 0;
    if (f && length < 4) {
        log_fmt(LOG_ERROR, "%s is damaged (%u bytes, too short for its serial)... exiting.", kPointersFileName,
                static_cast<unsigned>(length));
        end_program(1);
    }
    int stored = f ? static_cast<int>(length / 4) - 1 : 0;
    std::uint16_t count = max_area > 0 ? static_cast<std::uint16_t>(max_area) : 0;
    if (debug_mode) log_fmt(LOG_NORMAL, "%s contains %d high pointers.", kPointersFileName, stored);

    HighPointers table;
    table.count = count;
    table.high = static_cast<std::uint32_t*>(alloc_tracked((static_cast<std::size_t>(count) + 3) * 4));
    if (f) {
        // The serial and the entries wanted, in one read.
        std::size_t want = 4 + 4 * static_cast<std::size_t>(std::min<std::uint32_t>(stored, count));
        std::vector<std::uint8_t> buf(want);
        const platform::ReadResult r = platform::read_stream(f, buf.data(), want);
        if (!r.whole()) {
            // Short of the length measured: not the file's end, an error.
            log_fmt(LOG_ERROR, "%s exists but cannot be read (%s) ... exiting.", kPointersFileName,
                    std::strerror(r.failed() && errno ? errno : EIO));
            end_program(1);
        }
        const PointersFile stored_file = decode_pointers(buf);
        g_serial.next = stored_file.serial;
        std::copy(stored_file.high.begin(), stored_file.high.end(), table.high + 1);
    }
    // After a wrap the serial goes on from 1: raised to the clock it would
    // meet the serials used before the wrap again.
    std::uint32_t now = static_cast<std::uint32_t>(platform::now());
    const bool wrapped = f && platform::file_exists(kSerialWrapFileName);
    if (now > g_serial.next && !wrapped) g_serial.next = now;
    if (f) close_tracked(f);
    if (debug_mode) log_fmt(LOG_NORMAL, "Pointers loaded: %d ... total: %d.", stored, static_cast<int>(count));
    return table;
}

void save_high_pointers(HighPointers& table) {
    std::string final_name = kPointersFileName;
    PointersFile file{g_serial.next, std::vector<std::uint32_t>(table.count, 0)};
    if (table.high) std::copy(table.high + 1, table.high + 1 + table.count, file.high.begin());
    std::vector<std::uint8_t> buf(4 + 4 * file.high.size());
    encode_pointers(file, buf);

    if (g_serial.wrapped) {
        // On disk before a pointers file holds a serial from after the wrap.
        std::string wrap_temp;
        std::FILE* w = open_temp_tracked(kSerialWrapFileName, wrap_temp);
        if (!w || !commit_replace(w, wrap_temp, kSerialWrapFileName)) {
            log_fmt(LOG_ERROR, "%s: No such file", kSerialWrapFileName);
            end_program(1);
        }
        g_serial.wrapped = false;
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
    if (ok && debug_mode) log_fmt(LOG_NORMAL, "Saving %u high pointers.", static_cast<unsigned>(table.count));
    // In a run that sends mail the new pointers wait for the run's commit.
    const bool staged = journal_active();
    if (ok) ok = staged ? journal_stage(f, temp_name, final_name, PlaceRule::replace)
                        : commit_replace(f, temp_name, final_name);
    if (!ok && staged) not_saved(kPointersFileName);
    if (!ok) {
        log_fmt(LOG_ERROR, "%s: No such file", kPointersFileName);
        end_program(1);
    }
    if (table.high) free_tracked(table.high);
    table.high = nullptr;
    table.count = 0;
}

void reset_pointers_state() { g_serial = SerialState{}; }
