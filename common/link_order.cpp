#include "common/link_order.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <utility>

#include "common/link_record.h"
#include "common/tracked.h"

// Why this order. Both programs have always put a window's new records in
// order with an exchange sort, in place, before writing them out:
//
//   for p = 0 while slot p has a msg_number:
//       for q = p + 1 .. n - 1:
//           if serial[q] < serial[p]: exchange slots p and q
//
// The files they wrote, and the files a sysop's other tools have read since,
// hold equal serials (two origins that count alike) in the order this loop
// leaves them, which is no stable order. A save must write those bytes, so
// sort_links gives that order, proven as follows.
//
// A pass p carries one serial along the slots: it picks up slot p's, drops it
// at the first later slot of a smaller serial and carries that one on, and
// leaves the smallest at p. So after pass p, slot p holds the least serial of
// p..n-1, and the whole is ascending. Of the slots of one serial v, a pass
// moves at most one: the first of them, and only when no smaller serial lies
// between p and it; it drops it at the next smaller serial behind it (the v
// slots passed over now come before it), or at p when none is left. Seen
// from the v slots alone, that is a queue in file order whose head goes to
// its tail once for each smaller serial met behind the head; exchange_order
// counts those with a Fenwick tree over the places and rotates the queue,
// O(n log n) in all. It assumes the pass loop runs over every record, that
// is records first and empty slots behind (what both windows hold); any
// other layout runs the loop itself (exchange_sort). The tests hold both
// against the plain loop above.

namespace {

// Slots laid out otherwise than records then empty slots are sorted by the
// quadratic exchange sort itself up to this many; more are sorted stably by
// serial, which that sort could not do in time.
constexpr std::size_t kExchangeSortMax = 4096;
constexpr std::size_t kWriteChunk = 64 * 1024;  // bytes per write of a link file

// The order the exchange sort leaves (see above), worked out in O(n log n)
// for slots that are records followed by empty slots; false for any other
// layout.
bool exchange_order(const std::uint8_t* slots, std::size_t n, std::vector<std::uint32_t>& order) {
    std::size_t filled = 0;
    while (filled < n && !link_slot::empty(link_slot::at(slots, filled))) ++filled;
    if (filled == 0) return false;
    for (std::size_t i = filled; i < n; ++i)
        if (link_slot::serial(link_slot::at(slots, i)) != 0 || link_slot::msg_number(link_slot::at(slots, i)) != 0)
            return false;

    std::vector<std::uint64_t> keyed(n);
    for (std::size_t i = 0; i < n; ++i)
        keyed[i] = (std::uint64_t{link_slot::serial(link_slot::at(slots, i))} << 32) | i;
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
        const std::uint8_t* s = link_slot::at(slots, i);
        serial[i] = link_slot::serial(s);
        number[i] = link_slot::msg_number(s);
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
                return link_slot::serial(link_slot::at(base, a)) < link_slot::serial(link_slot::at(base, b));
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

void add_filled_links(std::vector<const std::uint8_t*>& to, const std::uint8_t* s, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (!link_slot::empty(link_slot::at(s, i))) to.push_back(link_slot::at(s, i));
}

LinkChunkWriter::LinkChunkWriter(std::FILE* f)
    : LinkChunkWriter([f](const std::uint8_t* bytes, std::size_t n) { return tracked_write(f, bytes, n); }) {}

LinkChunkWriter::LinkChunkWriter(LinkSink sink) : sink_(std::move(sink)) { buf_.reserve(kWriteChunk + kLinkRecordSize); }

void LinkChunkWriter::put(const std::uint8_t* r) {
    buf_.insert(buf_.end(), r, r + kLinkRecordSize);
    if (buf_.size() >= kWriteChunk) {
        ok_ = ok_ && sink_(buf_.data(), buf_.size());
        buf_.clear();
    }
}

bool LinkChunkWriter::finish() {
    if (!buf_.empty()) ok_ = ok_ && sink_(buf_.data(), buf_.size());
    buf_.clear();
    return ok_;
}

LinkMergeWriter::LinkMergeWriter(std::FILE* f, const std::vector<const std::uint8_t*>& newer, std::vector<char> dropped,
                                 std::size_t older_count)
    : w_(f), newer_(newer), dropped_(std::move(dropped)), newer_seq_(older_count) {}

LinkMergeWriter::LinkMergeWriter(LinkSink sink, const std::vector<const std::uint8_t*>& newer,
                                 std::vector<char> dropped, std::size_t older_count)
    : w_(std::move(sink)), newer_(newer), dropped_(std::move(dropped)), newer_seq_(older_count) {}

void LinkMergeWriter::older(const std::uint8_t* r) {
    while (next_ < newer_.size() && link_slot::serial(newer_[next_]) < link_slot::serial(r)) put_newer();
    put(r, older_seq_++);
}

bool LinkMergeWriter::finish() {
    while (next_ < newer_.size()) put_newer();
    return w_.finish();
}

void LinkMergeWriter::put_newer() { put(newer_[next_++], newer_seq_++); }

void LinkMergeWriter::put(const std::uint8_t* r, std::size_t seq) {
    if (dropped_.empty() || !dropped_[seq]) w_.put(r);
}

bool LinkMergeSave::write(std::FILE* f, std::uint32_t history) const {
    return write([f](const std::uint8_t* bytes, std::size_t n) { return tracked_write(f, bytes, n); }, history);
}

bool LinkMergeSave::write(const LinkSink& sink, std::uint32_t history) const {
    std::vector<char> dropped;
    const std::size_t total = older.size() + newer.size();
    if (total > history) {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> keys(total);
        for (std::size_t i = 0; i < older.size(); ++i)
            keys[i] = {link_slot::msg_number(older[i]), static_cast<std::uint32_t>(i)};
        for (std::size_t i = 0; i < newer.size(); ++i)
            keys[older.size() + i] = {link_slot::msg_number(newer[i]), static_cast<std::uint32_t>(older.size() + i)};
        const std::size_t drop = total - history;
        std::nth_element(keys.begin(), keys.begin() + static_cast<long>(drop - 1), keys.end());
        dropped.assign(total, 0);
        for (std::size_t i = 0; i < drop; ++i) dropped[keys[i].second] = 1;
    }
    LinkMergeWriter w(sink, newer, std::move(dropped), older.size());
    for (const std::uint8_t* r : older) w.older(r);
    return w.finish();
}
