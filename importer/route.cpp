// The routing pass: one walk over the packet that finds each message's area
// from its first line and records the message's offset in that area's list.
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/ascii.h"
#include "common/log.h"
#include "common/state.h"
#include "common/tracked.h"
#include "importer/importer.h"

namespace {

struct RouteState {
    std::uint32_t* block = nullptr;     // all lists of the packet, one allocation
    std::size_t entries = 0;
    std::vector<std::uint32_t> lengths; // bytes of the message at each entry (a read-size hint, capped)
};
RouteState g_route;

std::size_t row_count(const AreaEntry* table) {
    std::size_t n = 0;
    if (table)
        while (table[n].number != 0) ++n;
    return n;
}

// The first row of each tag, compared without regard to case: the lookup of
// area_index_by_tag, once per packet instead of a scan per message.
class TagIndex {
public:
    explicit TagIndex(const AreaEntry* table) {
        for (int i = 0; table && table[i].number != 0; ++i) rows_.emplace(key(table[i].tag, std::strlen(table[i].tag)), i);
    }
    int find(const char* tag, std::size_t len) const {
        if (len > kConfigWordMax) return -1;  // longer than any tag
        auto it = rows_.find(key(tag, len));
        return it == rows_.end() ? -1 : it->second;
    }

private:
    static std::string key(const char* s, std::size_t n) {
        std::string k(s, n);
        for (char& c : k) c = ascii::lower(c);
        return k;
    }
    std::unordered_map<std::string, int> rows_;
};

}  // namespace

RouteResult route_messages(PacketStream& s, AreaEntry* table) {
    RouteResult res;
    release_routes(table);
    const std::size_t rows = row_count(table);
    for (std::size_t i = 0; i < rows; ++i) {
        table[i].msg_count = 0;
        table[i].msg_offsets = nullptr;
    }
    const TagIndex tags(table);
    const int trash = tags.find("TRASH", 5);
    const int netmail = tags.find("NETMAIL", 7);

    // One physical walk does the work of the counting and the placing walk:
    // the messages are noted in packet order and then sorted into the lists.
    // Each invalid header is reported once; what follows it is no message
    // (its fields were never read) and is not routed anywhere.
    struct Hit {
        std::uint32_t offset;
        std::int32_t row;
        std::uint32_t length;
    };
    std::vector<Hit> hits;
    const std::uint64_t start = s.tell();
    PackedMessageHeader h;
    PacketLine line;
    bool last_invalid = false;
    for (;;) {
        const std::uint64_t off = s.tell();
        bool end_word = false;
        int r = read_packed_header(s, h, &end_word);
        if (r < 0) {
            last_invalid = false;
            break;
        }
        last_invalid = r == 0 && h.fixed.msgType != 2 && s.tell() == off + 4;
        int lr = read_packet_line(s, line);
        if (lr < 0) {
            res.end_word_seen = end_word;
            break;
        }
        // A text cut off by the end of the file (perhaps still arriving) is
        // not routed: it is taken when it is whole.
        if (lr != 0 && !s.skip_to_nul()) break;
        s.reset_line();
        if (off > 0xFFFFFFFFu) {
            // Offsets are 32-bit: mail beyond 4 GiB cannot be located again.
            res.too_large = true;
            break;
        }
        if (last_invalid) continue;
        int row;
        if (line.len >= 5 && std::memcmp(line.text, "AREA:", 5) == 0)
            row = tags.find(line.text + 5, line.len - 5);
        else
            row = netmail;
        if (row < 0) row = trash;
        if (row < 0) continue;  // nowhere to go: dropped without a word
        const std::uint64_t len = s.tell() - off;
        hits.push_back(Hit{static_cast<std::uint32_t>(off), row,
                           static_cast<std::uint32_t>(len < 0xFFFFFFFFu ? len : 0xFFFFFFFFu)});
    }
    // A garbage word where the end word belongs has been reported already.
    if (!res.end_word_seen && last_invalid) res.end_word_seen = true;
    s.seek(start);

    if (rows == 0) return res;
    std::vector<std::size_t> first(rows + 1, 0);
    for (const Hit& x : hits) ++table[x.row].msg_count;
    for (std::size_t i = 0; i < rows; ++i) first[i + 1] = first[i] + static_cast<std::size_t>(table[i].msg_count) + 1;
    g_route.entries = first[rows];
    g_route.block = static_cast<std::uint32_t*>(alloc_tracked(g_route.entries * sizeof(std::uint32_t)));
    g_route.lengths.assign(g_route.entries, 0);
    for (std::size_t i = 0; i < rows; ++i) {
        table[i].msg_offsets = g_route.block + first[i];
        table[i].msg_count = 0;
    }
    for (const Hit& x : hits) {
        AreaEntry& row = table[x.row];
        std::size_t at = first[x.row] + static_cast<std::size_t>(row.msg_count);
        g_route.block[at] = x.offset;
        g_route.lengths[at] = x.length;
        ++row.msg_count;
    }
    res.routed = hits.size();
    return res;  // hits freed here: the lists are all that stays
}

std::uint64_t routed_length(const AreaEntry*, const AreaEntry& row, std::size_t i) {
    if (!g_route.block || !row.msg_offsets) return 0;
    std::size_t at = static_cast<std::size_t>(row.msg_offsets - g_route.block) + i;
    return at < g_route.lengths.size() ? g_route.lengths[at] : 0;
}

void reset_route_state() {
    if (g_route.block) free_tracked(g_route.block);
    g_route = RouteState{};
}

void release_routes(AreaEntry* table) {
    reset_route_state();
    const std::size_t rows = row_count(table);
    for (std::size_t i = 0; i < rows; ++i) {
        table[i].msg_count = 0;
        table[i].msg_offsets = nullptr;
    }
}
