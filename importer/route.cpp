// The routing pass: one walk over the packet that finds each message's area
// from its first line and files the message, as read, for the import.
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/ascii.h"
#include "common/log.h"
#include "common/tracked.h"
#include "importer/importer.h"

namespace {

// The first row of each tag, compared without regard to case: the lookup of
// area_index_by_tag, once per packet instead of a scan per message.
class TagIndex {
public:
    explicit TagIndex(const AreaEntry* table) {
        for (int i = 0; table && table[i].number != 0; ++i) rows_.emplace(key(table[i].tag, std::strlen(table[i].tag)), i);
    }
    int find(const char* tag, std::size_t len) const {
        if (len > kConfigWordMax) return -1;  // longer than any tag
        // Looked up once a message: the key is made on the stack.
        char k[kConfigWordMax];
        for (std::size_t i = 0; i < len; ++i) k[i] = ascii::lower(tag[i]);
        auto it = rows_.find(std::string_view(k, len));
        return it == rows_.end() ? -1 : it->second;
    }

private:
    static std::string key(const char* s, std::size_t n) {
        std::string k(s, n);
        for (char& c : k) c = ascii::lower(c);
        return k;
    }
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, int, Hash, std::equal_to<>> rows_;
};

std::size_t row_count(const AreaEntry* table) {
    std::size_t n = 0;
    if (table)
        while (table[n].number != 0) ++n;
    return n;
}

// Where the next unread byte is: the line reader may hold one back.
std::uint64_t line_position(const PacketStream& s) { return s.tell() - (s.lookahead >= 0 ? 1 : 0); }

}  // namespace

AreaKind area_kind(const AreaEntry& row) {
    return ascii::equal_nocase(row.tag, "NETMAIL") ? AreaKind::netmail
           : ascii::equal_nocase(row.tag, "TRASH") ? AreaKind::trash
                                                   : AreaKind::echo;
}

void RouteTable::reset(std::size_t rows) { rows_.assign(rows, {}); }

void RouteTable::clear() { rows_.clear(); }

RouteResult route_messages(PacketStream& s, const AreaEntry* table, RouteTable& routes) {
    RouteResult res;
    const std::size_t rows = row_count(table);
    routes.reset(rows);
    const TagIndex tags(table);
    const int trash = tags.find("TRASH", 5);
    const int netmail = tags.find("NETMAIL", 7);

    // Each invalid header is reported once; what follows it is no message
    // (its fields were never read) and is not routed anywhere.
    const std::uint64_t start = s.tell();
    PackedMessageHeader h;
    PacketLine line;
    bool last_invalid = false;
    for (;;) {
        const std::uint64_t off = s.tell();
        bool end_word = false;
        // Its strings are read again at the import.
        const HeaderRead r = read_packed_header(s, h, &end_word, false);
        if (r == HeaderRead::end_of_file) {
            last_invalid = false;
            break;
        }
        last_invalid = r == HeaderRead::incomplete && h.fixed.msgType != 2 && s.tell() == off + 4;
        const std::uint64_t text = s.tell();
        const int lr = read_packet_line(s, line);
        if (lr < 0) {
            res.end_word_seen = end_word;
            break;
        }
        const std::uint64_t after_line = line_position(s);
        // A text cut off by the end of the file (perhaps still arriving) is
        // not routed: it is taken when it is whole.
        if (lr != 0 && !s.skip_to_nul()) break;
        s.reset_line();
        if (off > 0xFFFFFFFFu || after_line - off > 0xFFFFFFFFu) {
            // Offsets are 32-bit: mail beyond 4 GiB cannot be located again.
            res.too_large = true;
            break;
        }
        if (last_invalid) continue;
        const bool area_line = line.len >= 5 && std::memcmp(line.text, "AREA:", 5) == 0;
        int row = area_line ? tags.find(line.text + 5, line.len - 5) : netmail;
        if (row < 0) row = trash;
        if (row < 0) continue;  // nowhere to go: dropped without a word
        PackedMessage m;
        m.offset = static_cast<std::uint32_t>(off);
        m.text_skip = static_cast<std::uint32_t>(text - off);
        m.body_skip = m.text_skip;
        // The AREA: line of echomail is no part of the text its area keeps.
        if (area_kind(table[row]) == AreaKind::echo) {
            m.body_skip = static_cast<std::uint32_t>(after_line - off);
            m.has_body = lr != 0;
        }
        m.end = s.tell();
        // The table grows with the packet: a packet too big for the memory
        // there is ends the run as alloc_tracked does, never in a throw.
        try {
            routes.add(static_cast<std::size_t>(row), m);
        } catch (const std::bad_alloc&) {
            out_of_memory();
        }
        ++res.routed;
    }
    // A garbage word where the end word belongs has been reported already.
    if (!res.end_word_seen && last_invalid) res.end_word_seen = true;
    s.seek(start);
    return res;
}
