// Posts into the message base.
#include "nntp/store.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/run.h"
#include "platform/platform.h"

namespace nntp {

namespace {

// The board lock, waited for a little: a mail round holds it for its whole
// run, and the client is told to come back rather than kept hanging.
class BoardLock {
public:
    // Tries at once, then once more after each second waited: wait_seconds of 3 gives at most four
    // tries and three waits, and 0 gives a single try.
    explicit BoardLock(int wait_seconds) {
        platform::FileError err = platform::FileError::none;
        for (int attempt = 0;; ++attempt) {
            fd_ = platform::lock_file(kBoardLockName, &err);
            // Only a sharing error is worth waiting for, since another holder may let go; a bad
            // path or refused access ends the loop at once.
            if (fd_ >= 0 || err != platform::FileError::sharing || attempt >= wait_seconds) break;
            platform::wait_one_second();
        }
        busy_ = fd_ < 0 && err == platform::FileError::sharing;
    }
    ~BoardLock() {
        // Closing the descriptor is what drops the flock, so the lock lasts exactly as long as
        // this object; a copy would close the same descriptor twice.
        if (fd_ >= 0) platform::unlock_file(fd_);
    }
    BoardLock(const BoardLock&) = delete;
    BoardLock& operator=(const BoardLock&) = delete;
    // Also true on a file system without locks, where lock_file hands back a descriptor that
    // excludes nobody.
    [[nodiscard]] bool held() const { return fd_ >= 0; }
    [[nodiscard]] bool busy() const { return busy_; }

private:
    int fd_ = -1;
    bool busy_ = false;
};

}  // namespace

std::string netmail_to_name(const std::string& name, const NetAddress& a) {
    const std::string addr = address_text(a);
    std::string n = name.empty() ? std::string("Sysop") : name;
    // One byte goes to the space before the address: a 13-byte address leaves 40 - 1 - 13 = 26
    // bytes for the name.
    const std::size_t room = 40 - 1 - addr.size();
    // The cut can fall just after a space, so trailing spaces are trimmed before the separator is
    // added.
    if (n.size() > room) n.resize(room);
    while (!n.empty() && n.back() == ' ') n.pop_back();
    return n + " " + addr;
}

MessageHeader post_header(const Group& g, const Post& p, std::uint32_t number, std::uint32_t first_block,
                          std::uint32_t last_block, std::uint32_t reply_to) {
    MessageHeader h;
    h.from_len = set_field_text(p.from_name, h.from_name.data(), h.from_name.size());
    // An empty addressee becomes "Sysop" in netmail, through netmail_to_name, and "All" elsewhere.
    const std::string to = g.netmail ? netmail_to_name(p.to_name, p.address) : (p.to_name.empty() ? "All" : p.to_name);
    h.to_len = set_field_text(to, h.to_name.data(), h.to_name.size());
    h.private_flag = g.netmail ? 'Y' : 'N';
    // The clock is read once, so date and time cannot fall on either side of midnight.
    const std::tm t = platform::local_time(platform::now());
    char date[16], time[16];
    // tm_mon counts from 0 and tm_year from 1900: a tm_year of 126 is stored as 26.
    std::snprintf(date, sizeof date, "%02d-%02d-%02d", (t.tm_mon + 1) % 100, t.tm_mday % 100, t.tm_year % 100);
    std::snprintf(time, sizeof time, "%02d:%02d:%02d", t.tm_hour % 100, t.tm_min % 100, t.tm_sec % 100);
    h.date_len = set_field_text(date, h.date.data(), h.date.size());
    h.time_len = set_field_text(time, h.time.data(), h.time.size());
    h.first_block = first_block;
    h.last_block = last_block;
    h.subject_len = set_field_text(p.subject, h.subject.data(), h.subject.size());
    h.deleted_flag = 'N';
    h.flag_163 = 'N';
    h.flag_166 = 'Y';
    h.flag_170 = 'N';
    h.export_flag = 'Y';  // entered here: waiting for VeltoOut
    h.msg_number = number;
    h.reply_to = reply_to;
    return h;
}

// On failure the result's number stays 0 and why, which must not be null, gets the reason; on
// success why is left untouched.
StoreResult store_post(const Config& cfg, const Group& g, const Post& p, std::uint32_t reply_to, int lock_wait_seconds,
                       std::string* why) {
    StoreResult res;
    if (g.netmail && !p.has_address) {
        *why = "A netmail needs its addressee: X-FTN-To: Name <zone:net/node.point>";
        return res;
    }
    // Taken before the area is opened and held until return, so the last number and next block
    // read below stay valid against other holders of this lock.
    BoardLock lock(lock_wait_seconds);
    if (!lock.held()) {
        *why = lock.busy() ? "The board is busy with a mail round; post again in a minute"
                           : std::string("The board's lock cannot be taken: ") + std::strerror(errno ? errno : EIO);
        return res;
    }
    MsgArea area;
    if (area.open(cfg.msg_base_path, g.number, "rb+") != AreaOpen::opened) {
        *why = "Area " + g.tag + " cannot be opened for writing (an area needs one message before it takes posts)";
        return res;
    }
    const std::uint32_t last = area.last_number();
    // Adding one would wrap to 0, the value that means nothing was written.
    if (last == 0xFFFFFFFFu) {
        *why = "Area " + g.tag + " has no message number left";
        return res;
    }
    // From here ok carries the first failure forward: later writes are skipped, but the area is
    // still closed.
    bool ok = area.begin_append() == AppendResult::ok;
    const std::uint32_t first = area.next_text_block();
    const std::vector<std::string> blocks = post_blocks(p.lines);
    for (std::size_t i = 0; ok && i < blocks.size(); ++i)
        ok = area.append_text_bytes(reinterpret_cast<const std::uint8_t*>(blocks[i].data()), blocks[i].size()) ==
             AppendResult::ok;
    // The text is on the disk before a header claims it.
    ok = ok && area.flush_appends() == AppendResult::ok && area.sync();
    const auto count = static_cast<std::uint32_t>(blocks.size());
    // Both block numbers are inclusive: three blocks starting at 500 give 500 and 502.
    const MessageHeader h = post_header(g, p, last + 1, first, first + count - 1, reply_to);
    ok = ok && area.append_message_header(h) == AppendResult::ok && area.flush_appends() == AppendResult::ok &&
         area.sync();
    area.close();
    // Asked after the close, so the check covers the whole run of writes.
    ok = ok && !area.write_failed();
    if (!ok) {
        *why = "The message could not be written to area " + g.tag + " (" + std::strerror(errno ? errno : EIO) + ")";
        return res;
    }
    res.number = h.msg_number;
    return res;
}

}  // namespace nntp
