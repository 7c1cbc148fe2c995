// The routing pass: one walk over the packet that finds each message's area
// from its first line and reads the message into a value for the import.
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/ascii.h"
#include "common/log.h"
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

std::size_t row_count(const AreaEntry* table) {
    std::size_t n = 0;
    if (table)
        while (table[n].number != 0) ++n;
    return n;
}

AreaKind kind_of(const AreaEntry& row) {
    return ascii::equal_nocase(row.tag, "NETMAIL") ? AreaKind::netmail
           : ascii::equal_nocase(row.tag, "TRASH") ? AreaKind::trash
                                                   : AreaKind::echo;
}

// Where the next unread byte is: the line reader may hold one back.
std::uint64_t line_position(const PacketStream& s) { return s.tell() - (s.lookahead >= 0 ? 1 : 0); }

// One line of m's text as the import will see it.
void take_line(PackedMessage& m, PacketLine& line, AreaKind kind, bool& tear_seen, const NetAddress& header_dest,
               const NetAddress& header_orig) {
    switch (classify_line(line, kind, tear_seen)) {
    case LineKind::control:
        read_kludge_line(m.kludges, std::string_view(line.text, line.len));
        break;
    case LineKind::text:
        if (m.text_lines == 0) {
            m.first_destination = m.kludges.destination(header_dest);
            m.first_origin = m.kludges.origin(header_orig);
            m.first_msgid_address = m.kludges.msgid_address;
        }
        if (m.check_line == PackedMessage::kNoLine && m.kludges.msgid_value != 0) {
            m.check_line = m.text_lines;
            m.check_address = m.kludges.msgid_address;
            m.check_value = m.kludges.msgid_value;
        }
        ++m.text_lines;
        break;
    case LineKind::dropped:
        break;
    }
}

}  // namespace

std::size_t RouteTable::total() const {
    std::size_t n = 0;
    for (const auto& r : rows_) n += r.size();
    return n;
}

LineKind classify_line(PacketLine& line, AreaKind kind, bool& tear_seen) {
    const auto starts = [&](const char* p) {
        const std::size_t n = std::strlen(p);
        return line.len >= n && std::memcmp(line.text, p, n) == 0;
    };
    if (kind == AreaKind::trash && line.len > 0 && line.text[0] == '\x01') line.text[0] = '#';
    if (starts(" * Origin: ") || starts("--- ") || starts("___ ")) tear_seen = true;
    if (tear_seen && starts("SEEN-BY:")) return LineKind::dropped;
    if (line.len > 0 && line.text[0] == '\x01') return LineKind::control;
    return LineKind::text;
}

RouteResult route_messages(PacketStream& s, const AreaEntry* table, const NetAddress& board, RouteTable& routes) {
    RouteResult res;
    const std::size_t rows = row_count(table);
    routes.reset(rows);
    const TagIndex tags(table);
    const int trash = tags.find("TRASH", 5);
    const int netmail = tags.find("NETMAIL", 7);

    // Each invalid header is reported once; what follows it is no message
    // (its fields were never read) and is not routed anywhere.
    const std::uint64_t start = s.tell();
    PackedMessage m;
    PacketLine line;
    bool last_invalid = false;
    for (;;) {
        m = PackedMessage{};
        m.offset = s.tell();
        bool end_word = false;
        int r = read_packed_header(s, m.header, &end_word);
        if (r < 0) {
            last_invalid = false;
            break;
        }
        last_invalid = r == 0 && m.header.fixed.msgType != 2 && s.tell() == m.offset + 4;
        m.text = s.tell();
        int lr = read_packet_line(s, line);
        if (lr < 0) {
            res.end_word_seen = end_word;
            break;
        }
        int row = -1;
        if (!last_invalid) {
            if (line.len >= 5 && std::memcmp(line.text, "AREA:", 5) == 0)
                row = tags.find(line.text + 5, line.len - 5);
            else
                row = netmail;
            if (row < 0) row = trash;
        }
        // The rest of the text: read line by line for a message that goes
        // somewhere, passed over otherwise. A text cut off by the end of
        // the file (perhaps still arriving) is not routed: it is taken when
        // it is whole.
        if (row < 0) {
            if (lr != 0 && !s.skip_to_nul()) break;
        } else {
            const AreaKind kind = kind_of(table[row]);
            const NetAddress header_dest{board.zone, static_cast<std::int16_t>(m.header.fixed.destNet),
                                         static_cast<std::int16_t>(m.header.fixed.destNode), board.point};
            const NetAddress header_orig{0, static_cast<std::int16_t>(m.header.fixed.origNet),
                                         static_cast<std::int16_t>(m.header.fixed.origNode), 0};
            bool tear_seen = false;
            if (kind == AreaKind::echo) {
                // The AREA: line is no part of the text the area keeps.
                m.body = line_position(s);
                m.has_body = lr != 0;
            } else {
                m.body = m.text;
                take_line(m, line, kind, tear_seen, header_dest, header_orig);
            }
            while (lr > 0) {
                lr = read_packet_line(s, line);
                take_line(m, line, kind, tear_seen, header_dest, header_orig);
            }
            if (lr < 0) break;
        }
        s.reset_line();
        if (m.offset > 0xFFFFFFFFu) {
            // Offsets are 32-bit: mail beyond 4 GiB cannot be located again.
            res.too_large = true;
            break;
        }
        if (row < 0) continue;  // nowhere to go (or no message): dropped without a word
        m.end = s.tell();
        routes.add(static_cast<std::size_t>(row), std::move(m));
        ++res.routed;
    }
    // A garbage word where the end word belongs has been reported already.
    if (!res.end_word_seen && last_invalid) res.end_word_seen = true;
    s.seek(start);
    return res;
}
