// The 18-byte link record and the exchange sort of new link slots.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "common/link_order.h"
#include "common/link_record.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Pins the link record's bytes and the order sort_links gives to a run of such records. Sort tests
// build slots with slots_of, sort the raw bytes in place and compare them either with orders
// worked out by hand, read back by tags_of, or with a plain exchange sort of the same input. Equal
// serials and empty slots make the result depend on the exact sequence of exchanges, so an
// ordinary stable sort would not pass.
TEST(LinkRecord, GoldenBytes) {
    const Bytes golden = {0x02, 0x81, 0x04, 0x03, 0x06, 0x05, 0x08, 0x07, 0x0D,
                          0x0C, 0x0B, 0xFA, 0x14, 0x13, 0x12, 0x11, 0x16, 0x15};
    LinkRecord r;
    // 0x8102 is 33026, too big for a signed 16-bit field; it is stored as 33026 - 65536 = -32510.
    r.origin = {static_cast<std::int16_t>(0x8102), 0x0304, 0x0506, 0x0708};
    r.serial = 0xFA0B0C0Du;
    r.msg_number = 0x11121314u;
    r.next_slot = 0x1516;

    Bytes b(kLinkRecordSize);
    encode_link_record(r, std::span<std::uint8_t, kLinkRecordSize>(b.data(), kLinkRecordSize));
    EXPECT_EQ(b, golden);
    EXPECT_EQ(decode_link_record(std::span<const std::uint8_t, kLinkRecordSize>(golden.data(), kLinkRecordSize)),
              r);
    EXPECT_EQ(r.origin.zone, -32510);  // the zone is signed
}

TEST(LinkRecord, AnyBytesSurviveDecodeEncode) {
    // A fixed seed gives the same bytes in every run, so a failing round can be repeated.
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        Bytes b(kLinkRecordSize);
        for (auto& x : b) x = static_cast<std::uint8_t>(rng());
        if (round == 0) std::fill(b.begin(), b.end(), 0xFF);  // a marker
        Bytes out(kLinkRecordSize);
        // All 18 bytes must come back, which holds only if decoding neither drops nor normalises
        // any field.
        encode_link_record(decode_link_record(std::span<const std::uint8_t, kLinkRecordSize>(b.data(), kLinkRecordSize)),
                           std::span<std::uint8_t, kLinkRecordSize>(out.data(), kLinkRecordSize));
        EXPECT_EQ(out, b);
    }
}

// ------------------------------------------------------------------- sort

struct Slot {
    std::uint32_t serial;
    std::uint32_t msg_number;
    std::uint16_t tag;  // kept in `point`, to follow a slot through the sort
};

Bytes slots_of(const std::vector<Slot>& v) {
    Bytes b(v.size() * kLinkRecordSize);
    for (std::size_t i = 0; i < v.size(); ++i) {
        LinkRecord r;
        // The tag must fit a signed 16-bit point; the largest used here is 5999.
        r.origin = {2, 250, 6, static_cast<std::int16_t>(v[i].tag)};
        r.serial = v[i].serial;
        r.msg_number = v[i].msg_number;
        encode_link_record(r, std::span<std::uint8_t, kLinkRecordSize>(b.data() + i * kLinkRecordSize, kLinkRecordSize));
    }
    return b;
}

std::vector<int> tags_of(const Bytes& b) {
    std::vector<int> t;
    for (std::size_t i = 0; i + kLinkRecordSize <= b.size(); i += kLinkRecordSize)
        t.push_back(decode_link_record(std::span<const std::uint8_t, kLinkRecordSize>(b.data() + i, kLinkRecordSize))
                        .origin.point);
    return t;
}

// The exchange sort as it has always been written: whole slots swapped in place.
void reference_sort(Bytes& b) {
    std::size_t n = b.size() / kLinkRecordSize;
    // Fields are decoded anew for each comparison, because an exchange changes slot p in the
    // middle of the inner loop.
    auto serial = [&](std::size_t i) {
        return decode_link_record(std::span<const std::uint8_t, kLinkRecordSize>(b.data() + i * kLinkRecordSize,
                                                                                 kLinkRecordSize))
            .serial;
    };
    auto number = [&](std::size_t i) {
        return decode_link_record(std::span<const std::uint8_t, kLinkRecordSize>(b.data() + i * kLinkRecordSize,
                                                                                 kLinkRecordSize))
            .msg_number;
    };
    // The number is tested when p is reached, after the earlier exchanges, so an empty slot moved
    // to a place already passed does not stop the sort.
    for (std::size_t p = 0; p < n && number(p) != 0; ++p)
        for (std::size_t q = p; q < n; ++q)
            if (serial(p) > serial(q))
                for (std::size_t k = 0; k < kLinkRecordSize; ++k)
                    std::swap(b[p * kLinkRecordSize + k], b[q * kLinkRecordSize + k]);
}

TEST(SortLinks, HandCases) {
    struct Case {
        const char* what;
        std::vector<Slot> in;
        std::vector<int> tags;
    };
    // In the second case serials 5, 5, 3 carry tags 1, 2, 3: the first pass leaves the two fives
    // alone, then exchanges tag 1 with tag 3, which puts tag 1 behind tag 2.
    const Case cases[] = {
        {"empty slots go first", {{5, 1, 1}, {3, 2, 2}, {7, 3, 3}, {0, 0, 4}, {0, 0, 5}}, {4, 5, 2, 1, 3}},
        // Not stable: of two equal serials the later one ends first.
        {"equal serials", {{5, 1, 1}, {5, 2, 2}, {3, 3, 3}}, {3, 2, 1}},
        {"a first slot without a number stops the sort", {{0, 0, 1}, {9, 2, 2}, {4, 3, 3}}, {1, 2, 3}},
        {"a record without serial still sorts", {{0, 7, 1}, {9, 2, 2}, {4, 3, 3}}, {1, 3, 2}},
        {"highest serial", {{0xFFFFFFFFu, 1, 1}, {1, 2, 2}}, {2, 1}},
        {"one slot", {{5, 1, 1}}, {1}},
    };
    for (const auto& c : cases) {
        Bytes b = slots_of(c.in);
        sort_links(b);
        EXPECT_EQ(tags_of(b), c.tags) << c.what;
    }
}

TEST(SortLinks, SameOrderAsSwappingWholeSlots) {
    std::mt19937 rng(42);
    for (int round = 0; round < 500; ++round) {
        // Zero and one slot occur too, so the empty run is covered.
        std::size_t n = rng() % 40;
        std::vector<Slot> v(n);
        for (std::size_t i = 0; i < n; ++i) {
            // Few distinct serials, so that ties and empty slots are common.
            std::uint32_t serial = rng() % 6;
            // A number of 0 can meet a non-zero serial here, so the sort may stop partway and
            // leave the rest unsorted.
            std::uint32_t number = (rng() % 5 == 0) ? 0 : static_cast<std::uint32_t>(i + 1);
            v[i] = {serial, number, static_cast<std::uint16_t>(i)};
        }
        Bytes mine = slots_of(v);
        Bytes ref = mine;
        sort_links(mine);
        reference_sort(ref);
        ASSERT_EQ(mine, ref) << "round " << round;
    }
}

// Windows hold records followed by empty slots; there the order comes from a
// computation, not from the exchanges. Long runs, many ties, and sizes past
// the old 4,096 limit, against the plain exchange sort.
TEST(SortLinks, RecordsThenEmptySlotsInExchangeOrder) {
    std::mt19937 rng(1994);
    const std::size_t sizes[] = {2, 3, 17, 100, 1000, 4097, 6000};
    for (std::size_t n : sizes) {
        // The reference compares every pair, about 18 million for 6,000 slots, so the big sizes
        // get only three rounds.
        for (int round = 0; round < (n > 1000 ? 3 : 60); ++round) {
            const std::size_t empty = (round % 3 == 0) ? 0 : rng() % (n / 2 + 1);
            const std::uint32_t spread = round % 2 ? 4 : static_cast<std::uint32_t>(n);  // ties or few ties
            std::vector<Slot> v(n);
            for (std::size_t i = 0; i < n; ++i) {
                const bool filled = i < n - empty || i == 0;
                // Serials of records start at 1, so a record never ties with an empty slot's 0.
                const std::uint32_t serial = 1 + static_cast<std::uint32_t>(rng() % spread);
                v[i] = {filled ? serial : 0, filled ? static_cast<std::uint32_t>(i + 1) : 0,
                        static_cast<std::uint16_t>(i)};
            }
            if (round % 5 == 4)  // records in falling serials: the longest exchange chains
                std::sort(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::max<std::size_t>(1, n - empty)),
                          [](const Slot& a, const Slot& b) { return a.serial > b.serial; });
            Bytes mine = slots_of(v);
            // The plain exchange sort over whole slots, on fields read once.
            std::vector<Slot> ref = v;
            // Starting q at p + 1 gives the same result as starting at p, since a slot's serial is
            // never greater than itself.
            for (std::size_t p = 0; p < n && ref[p].msg_number != 0; ++p)
                for (std::size_t q = p + 1; q < n; ++q)
                    if (ref[p].serial > ref[q].serial) std::swap(ref[p], ref[q]);
            sort_links(mine);
            ASSERT_EQ(mine, slots_of(ref)) << n << " slots, round " << round;
        }
    }
}

}  // namespace
