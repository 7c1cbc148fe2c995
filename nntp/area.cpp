// One area read without a share lock: a mail round is never kept waiting by
// a reader, and the reader takes only the records that were whole when it
// opened the area.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>

#include "common/link_record.h"
#include "common/tracked.h"
#include "nntp/nntp.h"
#include "platform/net.h"

namespace nntp {

// Reads one message area through files opened without a lock, and serves its headers, text and
// links. open() fixes how many whole header records exist; header_at() refuses indexes past that
// count, lower_bound() and find() search within it, and text() turns a header's block range into
// lines. Links are settled on first use: links() takes the shared cache entry that
// refresh_link_cache() filled if it still matches the .LNK file, or else loads a LinkIndex of its
// own. open() begins with close(), so one object can serve several areas in turn.
AreaReader::~AreaReader() { close(); }

// links_ may point at own_links_, so both are reset together; a pointer kept here would serve the
// old area's links after the next open().
void AreaReader::close() {
    platform::close_fd(mes_);
    platform::close_fd(tx_);
    mes_ = tx_ = -1;
    records_ = 0;
    links_ = nullptr;
    own_links_ = LinkIndex{};
}

bool AreaReader::open(const std::string& base_path, std::int16_t number) {
    close();
    base_ = base_path;
    number_ = number;
    platform::FileError err = platform::FileError::none;
    mes_ = platform::open_unlocked(area_file_name(base_path, number, ".MES"), &err);
    // A missing .MES file is an area with no messages: the result is true and records_ stays 0.
    // Any other error is a failure.
    if (mes_ < 0) return err == platform::FileError::not_found;
    tx_ = platform::open_unlocked(area_file_name(base_path, number, ".TX"), &err);
    std::uint64_t len = 0;
    if (!platform::fd_length(mes_, &len)) return false;
    // A record still being written is not there yet.
    records_ = len / kMessageHeaderSize;
    return true;
}

bool AreaReader::header_at(std::uint64_t index, MessageHeader* h) {
    if (index >= records_ || mes_ < 0) return false;
    std::array<std::uint8_t, kMessageHeaderSize> b{};
    // A short read counts as a failure, so a partly filled buffer is never decoded.
    if (!platform::read_fd_at(mes_, index * kMessageHeaderSize, b.data(), b.size()).whole()) return false;
    *h = decode_message_header(b);
    return true;
}

// Gives the index of the first record numbered n or higher, or records_ when there is none. With
// numbers 3, 5, 9 and n = 6: mid 1 holds 5, so lo becomes 2; mid 2 holds 9, so hi becomes 2, the
// answer.
std::uint64_t AreaReader::lower_bound(std::uint32_t n) {
    // Numbers ascend strictly, so a search halves the records each read.
    std::uint64_t lo = 0, hi = records_;
    MessageHeader h;
    while (lo < hi) {
        const std::uint64_t mid = lo + (hi - lo) / 2;
        // A failed read also gives records_, which header_at() refuses, so find() reports the
        // message as not found.
        if (!header_at(mid, &h)) return records_;
        if (h.msg_number < n)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// When n is missing, h may still have been filled with the next higher message's header, so use it
// only on true. index may be null.
bool AreaReader::find(std::uint32_t n, MessageHeader* h, std::uint64_t* index) {
    const std::uint64_t i = lower_bound(n);
    if (!header_at(i, h) || h->msg_number != n) return false;
    if (index) *index = i;
    return true;
}

bool AreaReader::text(const MessageHeader& h, std::vector<std::string>* blocks) {
    blocks->clear();
    // A message without blocks, or an area whose .TX is not open, has no lines; that is no error.
    if (h.first_block == 0 || h.last_block < h.first_block || tx_ < 0) return true;
    std::uint64_t count = std::uint64_t{h.last_block} - h.first_block + 1;
    // The range comes from the file, so it is capped before the buffer is sized from it.
    if (count > kMaxArticleBlocks) count = kMaxArticleBlocks;
    std::vector<std::uint8_t> buf(count * kTextBlockSize);
    // Blocks are numbered from 1: block 1 lies at offset 0.
    platform::ReadResult r =
        platform::read_fd_at(tx_, (std::uint64_t{h.first_block} - 1) * kTextBlockSize, buf.data(), buf.size());
    if (r.failed()) return false;
    // A short read keeps the whole blocks that arrived and drops a partial one.
    const std::uint64_t got = r.got / kTextBlockSize;
    for (std::uint64_t k = 0; k < got; ++k) {
        char line[kTextBlockSize];
        text_block_line(buf.data() + k * kTextBlockSize, line);
        blocks->emplace_back(line);
    }
    return true;
}

const LinkIndex& AreaReader::links() {
    if (links_ == nullptr) {
        const std::string name = area_file_name(base_, number_, ".LNK");
        const LinkIndex* cached = cached_links(base_, number_);
        if (cached && cached->matches(name)) {
            links_ = cached;
        } else {
            (void)own_links_.load(name);
            links_ = &own_links_;
        }
    }
    return *links_;
}

// The pointer leads into the index itself and is good only until that index is loaded again or the
// reader is closed.
const MsgidRef* AreaReader::msgid_of(std::uint32_t n) { return links().find(n); }

std::uint32_t AreaReader::number_of(const NetAddress& origin, std::uint32_t serial) {
    return links().number_of(origin, serial);
}

// A missing file is a successful load of an empty index with exists false, which matches() accepts
// for as long as the file stays missing.
bool LinkIndex::load(const std::string& lnk_name) {
    *this = LinkIndex{};
    platform::FileError err = platform::FileError::none;
    const int fd = platform::open_unlocked(lnk_name, &err);
    if (fd < 0) return err == platform::FileError::not_found;
    exists = true;
    // Size and time are taken before the data is read, so a later append makes matches() fail and
    // leads to a reload.
    bool ok = platform::fd_length(fd, &size, &mtime_ns);
    if (ok) {
        std::vector<std::uint8_t> buf(size / kLinkRecordSize * kLinkRecordSize);
        const platform::ReadResult r = platform::read_fd_at(fd, 0, buf.data(), buf.size());
        ok = !r.failed();
        const std::size_t n = r.got / kLinkRecordSize;
        entries_.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            const LinkRecord rec = decode_link_record(
                std::span<const std::uint8_t, kLinkRecordSize>(buf.data() + i * kLinkRecordSize, kLinkRecordSize));
            if (rec.serial == 0 || rec.msg_number == 0) continue;
            entries_.push_back({rec.msg_number, MsgidRef{rec.origin, rec.serial}});
        }
        // find() searches by halves and needs this order. Being stable, the sort leaves the first
        // record in the file in front when a number occurs twice.
        std::stable_sort(entries_.begin(), entries_.end(),
                         [](const Entry& a, const Entry& b) { return a.number < b.number; });
    }
    platform::close_fd(fd);
    return ok;
}

bool LinkIndex::matches(const std::string& lnk_name) const {
    platform::FileInfo info;
    const bool now = platform::file_info(lnk_name, &info);
    return now == exists && (!now || (info.size == size && info.mtime_ns == mtime_ns));
}

const MsgidRef* LinkIndex::find(std::uint32_t number) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), number,
                               [](const Entry& e, std::uint32_t n) { return e.number < n; });
    return it != entries_.end() && it->number == number ? &it->ref : nullptr;
}

// The entries are ordered by message number, not by address, so this walks them all. 0 can mean
// "none" because load() skips records with number 0.
std::uint32_t LinkIndex::number_of(const NetAddress& origin, std::uint32_t serial) const {
    for (const Entry& e : entries_)
        if (e.ref.serial == serial && e.ref.origin == origin) return e.number;
    return 0;
}

namespace {
// A map keeps its elements in place when others are added, so pointers from cached_links() survive
// new areas.
std::map<std::pair<std::string, std::int16_t>, LinkIndex> g_link_cache;
}  // namespace

void refresh_link_cache(const Config& cfg) {
    for (const Group& g : cfg.groups) {
        LinkIndex& idx = g_link_cache[{cfg.msg_base_path, g.number}];
        const std::string name = area_file_name(cfg.msg_base_path, g.number, ".LNK");
        if (!idx.matches(name)) (void)idx.load(name);
    }
}

const LinkIndex* cached_links(const std::string& base_path, std::int16_t area) {
    auto it = g_link_cache.find({base_path, area});
    return it == g_link_cache.end() ? nullptr : &it->second;
}

}  // namespace nntp
