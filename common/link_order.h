// The order of the records in a link file: ascending serial, the older
// records first on equal serials, the new ones of a window in the order the
// exchange sort both programs have always used leaves them; at most
// LinkHistory records, those of the highest message numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>
#include <vector>

// Orders a run of 18-byte slots (the new records of a window) by ascending
// serial with the exchange sort both programs have always used: empty slots
// move to the front, and the order of equal serials is the exchange sort's.
// The sort stops early at a slot whose msg_number is 0, as it always did.
void sort_links(std::span<std::uint8_t> slots);

// The non-empty records of n slots from s, appended to `to`.
void add_filled_links(std::vector<const std::uint8_t*>& to, const std::uint8_t* s, std::size_t n);

// Where a save's bytes go, a whole number of records at a time: false when
// they could not be taken (errno set).
using LinkSink = std::function<bool(const std::uint8_t* bytes, std::size_t n)>;

// Gathers link records into writes of about 64 KiB; after a failed write
// nothing more is written.
class LinkChunkWriter {
public:
    explicit LinkChunkWriter(std::FILE* f);
    explicit LinkChunkWriter(LinkSink sink);
    void put(const std::uint8_t* r);
    // Writes what is left; false when any write failed.
    [[nodiscard]] bool finish();

private:
    LinkSink sink_;
    std::vector<std::uint8_t> buf_;
    bool ok_ = true;
};

// The one writer of a link save: the older records, handed over in their
// order, and the newer ones (sorted) merged by ascending serial, the older
// first on equal serials. `dropped` (empty: none) marks the records that
// stay out by their place: the older ones first, then the newer ones.
class LinkMergeWriter {
public:
    LinkMergeWriter(std::FILE* f, const std::vector<const std::uint8_t*>& newer, std::vector<char> dropped = {},
                    std::size_t older_count = 0);
    LinkMergeWriter(LinkSink sink, const std::vector<const std::uint8_t*>& newer, std::vector<char> dropped = {},
                    std::size_t older_count = 0);
    void older(const std::uint8_t* r);
    // Writes the newer records left; false when any write failed.
    [[nodiscard]] bool finish();

private:
    void put_newer();
    void put(const std::uint8_t* r, std::size_t seq);
    LinkChunkWriter w_;
    const std::vector<const std::uint8_t*>& newer_;
    std::vector<char> dropped_;
    std::size_t next_ = 0, older_seq_ = 0, newer_seq_;
};

// The records a save writes when they are all in memory: the older ones (in
// their order) merged with the newer ones. When together they pass the
// history bound, the records of the lowest message numbers stay out (of
// equal numbers, the older ones first).
struct LinkMergeSave {
    std::vector<const std::uint8_t*> older, newer;

    // Writes the merge to f; false when a write failed.
    [[nodiscard]] bool write(std::FILE* f, std::uint32_t history) const;
    [[nodiscard]] bool write(const LinkSink& sink, std::uint32_t history) const;
};
