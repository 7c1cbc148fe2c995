// <n>.LIX in MsgBasePath: VeltoIn's index of a big <n>.LNK that is in serial
// order, so that a run finds a record by reading one block of the file
// instead of the file whole. It describes the file's first `length` bytes
// and is only ever trusted while they end in the bytes it names (the check
// sum of their last 4096); the records appended behind them are read and
// proven at each open, and the index is written anew once they are many.
// Any other index is rebuilt by one reading of the file.
//   offset | width   | field
//   0      | 4       | magic "VLIX"
//   4      | 4       | records a block (256)
//   8      | 8       | length: bytes of <n>.LNK described (whole records)
//   16     | 8       | check sum (64-bit FNV-1a) of the 4096 bytes before `length` (all, when fewer)
//   24     | 4       | serial of the last record described
//   28     | 4       | flags: bit 0, an empty record is among them
//   32     | 4       | count of blocks
//   36     | 4 each  | serial of each block's first record
//   end    | 8       | check sum (64-bit FNV-1a) of every byte before it
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

constexpr std::size_t kLinkIndexBlock = 256;      // records a block
constexpr std::size_t kLinkIndexTail = 4096;      // bytes of the .LNK the tail sum covers
constexpr std::uint64_t kLinkIndexMin = 8192;     // records a .LNK has before it gets an index
constexpr std::uint64_t kLinkIndexRefresh = 4096; // records behind what it describes before it is written anew

struct LinkFileIndex {
    std::uint64_t lnk_bytes = 0;
    std::uint64_t tail_sum = 0;
    std::uint32_t last_serial = 0;
    bool has_empty = false;
    std::vector<std::uint32_t> block_first;

    bool operator==(const LinkFileIndex&) const = default;
};

[[nodiscard]] std::vector<std::uint8_t> encode_link_index(const LinkFileIndex& x);
// false when the bytes are no whole index (magic, block size, count, sum).
[[nodiscard]] bool decode_link_index(const std::vector<std::uint8_t>& b, LinkFileIndex& x);

[[nodiscard]] std::string link_index_name(const std::string& base_path, std::int16_t area);

// The tail sum of the first `bytes` of the link file f, read with read_at; false
// (errno set) when it could not be read.
[[nodiscard]] bool link_tail_sum(std::FILE* f, std::uint64_t bytes, std::uint64_t& sum);

// The index of the link file lnk (`lnk_bytes` long) when <n>.LIX is there,
// whole, and describes the file or the start of it as it is; false otherwise.
[[nodiscard]] bool load_link_index(const std::string& name, std::FILE* lnk, std::uint64_t lnk_bytes, LinkFileIndex& out);

// Writes the index whole under a temporary name, synced, renamed over the
// old one (the directory is synced with the packet's). A failure costs only
// a reading of the file next time: false, nothing else.
[[nodiscard]] bool save_link_index(const std::string& name, const LinkFileIndex& x);

// True when <n>.LIX is there, whole, and describes no more than the file's
// first `bytes` (a save that keeps them need not drop it).
[[nodiscard]] bool link_index_within(const std::string& name, std::uint64_t bytes);

// Before a link file is written anew: its index goes first, and for good
// (the directory is synced), so that no index outlives the file it describes.
// false when it is there and could not be removed: the file must stay as it is.
[[nodiscard]] bool drop_link_index(const std::string& name, const std::string& dir);
