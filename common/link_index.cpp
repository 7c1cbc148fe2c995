/*
 * Keeps a small index file for a link file: the length it covers, a digest of the last bytes of
 * that length, and one number for each block of records. save_link_index writes the encoded form
 * through a temporary file. load_link_index reads it back, decodes it and compares it with the
 * open link file before handing it out. An index that does not fit gives false, and the caller's
 * object stays as it was.
 */
#include "common/link_index.h"

#include <cerrno>

#include "common/le.h"
#include "common/link_record.h"
#include "common/stored_msg.h"
#include "common/tracked.h"
#include "platform/platform.h"

namespace {

constexpr std::uint8_t kMagic[4] = {'V', 'L', 'I', 'X'};
// Magic 4, block size 4, covered length 8, tail digest 8, last serial 4, flags 4 and entry count 4
// make 36.
constexpr std::size_t kHeader = 36;

}  // namespace

std::vector<std::uint8_t> encode_link_index(const LinkFileIndex& x) {
    // Header, four bytes for each block and the closing digest: three blocks give 36 + 12 + 8 = 56
    // bytes.
    std::vector<std::uint8_t> b(kHeader + 4 * x.block_first.size() + 8);
    std::uint8_t* p = b.data();
    for (std::size_t i = 0; i < 4; ++i) p[i] = kMagic[i];
    put_le32(p + 4, static_cast<std::uint32_t>(kLinkIndexBlock));
    put_le64(p + 8, x.lnk_bytes);
    put_le64(p + 16, x.tail_sum);
    put_le32(p + 24, x.last_serial);
    put_le32(p + 28, x.has_empty ? 1u : 0u);
    put_le32(p + 32, static_cast<std::uint32_t>(x.block_first.size()));
    for (std::size_t i = 0; i < x.block_first.size(); ++i) put_le32(p + kHeader + 4 * i, x.block_first[i]);
    const std::size_t body = b.size() - 8;
    // Covers every byte before it, so it must be computed after all other fields are in place.
    put_le64(p + body, stored_digest(p, body));
    return b;
}

bool decode_link_index(const std::vector<std::uint8_t>& b, LinkFileIndex& x) {
    if (b.size() < kHeader + 8) return false;
    const std::uint8_t* p = b.data();
    for (std::size_t i = 0; i < 4; ++i)
        if (p[i] != kMagic[i]) return false;
    // With another block size the entries would stand for other spans of records.
    if (get_le32(p + 4) != kLinkIndexBlock) return false;
    const std::uint32_t count = get_le32(p + 32);
    // Worked out in 64 bits so that a huge count cannot wrap, and checked before the resize below,
    // which thus stays within what the file really holds.
    if (b.size() != kHeader + 4 * std::uint64_t{count} + 8) return false;
    const std::size_t body = b.size() - 8;
    if (get_le64(p + body) != stored_digest(p, body)) return false;
    x.lnk_bytes = get_le64(p + 8);
    x.tail_sum = get_le64(p + 16);
    x.last_serial = get_le32(p + 24);
    x.has_empty = (get_le32(p + 28) & 1u) != 0;
    x.block_first.resize(count);
    for (std::size_t i = 0; i < count; ++i) x.block_first[i] = get_le32(p + kHeader + 4 * i);
    return true;
}

std::string link_index_name(const std::string& base_path, std::int16_t area) {
    return link_area_file_name(base_path, area, ".LIX");
}

bool link_tail_sum(std::FILE* f, std::uint64_t bytes, std::uint64_t& sum) {
    // A file shorter than the tail is digested from its start, so want never exceeds the buffer.
    const std::uint64_t from = bytes > kLinkIndexTail ? bytes - kLinkIndexTail : 0;
    std::uint8_t buf[kLinkIndexTail];
    const std::size_t want = static_cast<std::size_t>(bytes - from);
    const platform::ReadResult r = platform::read_at(f, from, buf, want);
    if (!r.whole()) {
        // A short read is no system error, so errno is set here to give the caller a reason.
        if (!r.failed()) errno = EIO;
        return false;
    }
    sum = stored_digest(buf, want);
    return true;
}

namespace {

bool read_link_index(const std::string& name, LinkFileIndex& x) {
    if (!platform::file_exists(name)) return false;
    std::string path = name;
    std::FILE* f = open_tracked(path, "rb");
    if (!f) return false;
    std::vector<std::uint8_t> bytes;
    const bool read_ok = platform::read_to_end(f, bytes);
    close_tracked(f);
    return read_ok && decode_link_index(bytes, x);
}

}  // namespace

bool link_index_within(const std::string& name, std::uint64_t bytes) {
    LinkFileIndex x;
    // A lighter test than load_link_index: only the covered length is compared, not the tail
    // digest.
    return bytes > 0 && read_link_index(name, x) && x.lnk_bytes <= bytes;
}

bool load_link_index(const std::string& name, std::FILE* lnk, std::uint64_t lnk_bytes, LinkFileIndex& out) {
    LinkFileIndex x;
    if (!read_link_index(name, x)) return false;
    const std::uint64_t records = x.lnk_bytes / kLinkRecordSize;
    // The division rounds up, since a partly filled last block has its entry too: with blocks of
    // 100, 250 records need 3 entries.
    if (x.lnk_bytes == 0 || x.lnk_bytes > lnk_bytes || x.lnk_bytes % kLinkRecordSize != 0 ||
        x.block_first.size() != (records + kLinkIndexBlock - 1) / kLinkIndexBlock)
        return false;
    std::uint64_t sum = 0;
    // The digest is taken at the length the index covers, not at the file's present end, so
    // records appended since do not invalidate it.
    if (!link_tail_sum(lnk, x.lnk_bytes, sum) || sum != x.tail_sum) return false;
    out = std::move(x);
    return true;
}

bool save_link_index(const std::string& name, const LinkFileIndex& x) {
    std::string temp;
    std::FILE* f = open_temp_tracked(name, temp);
    if (!f) return false;
    const std::vector<std::uint8_t> b = encode_link_index(x);
    if (!tracked_write(f, b.data(), b.size())) {
        discard_temp(f, temp);
        return false;
    }
    return commit_replace(f, temp, name, false);
}

bool drop_link_index(const std::string& name, const std::string& dir) {
    if (!platform::file_exists(name)) return true;
    if (!platform::remove_file(name)) return false;
    // Synced so that the removed index does not reappear after a crash.
    platform::sync_directory(dir);
    return true;
}
