// Any bytes as an inbound packet: the routing pass and a reread of every
// message's text as the import pass reads it. Checks that the lists are
// sound (ascending offsets inside the packet, each text's range inside it,
// counts that match), that lines stay within their limit, and that dates
// always convert to 17 characters.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/log.h"
#include "common/state.h"
#include "importer/importer.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

std::vector<AreaEntry> make_table() {
    const char* tags[] = {"NETMAIL", "TRASH", "FIDO.TEST", "ECHO1"};
    std::vector<AreaEntry> t(5);
    for (int i = 0; i < 4; ++i) {
        std::snprintf(t[static_cast<std::size_t>(i)].tag, sizeof t[0].tag, "%s", tags[i]);
        t[static_cast<std::size_t>(i)].number = static_cast<std::int16_t>(i + 1);
    }
    return t;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The header reports go to the console; keep the fuzzer's output readable.
    if (!std::freopen("/dev/null", "w", stdout)) return 0;
    program_name = "VeltoIn";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<AreaEntry> table = make_table();
    PacketStream s;
    s.attach_memory(data, size);
    s.seek(kPacketHeaderSize);

    RouteTable routes;
    RouteResult r = route_messages(s, table.data(), routes);
    check(s.tell() == (size < kPacketHeaderSize ? size : kPacketHeaderSize));
    check(routes.rows() == table.size() - 1);

    std::size_t total = 0;
    PacketLine line;
    for (std::size_t row = 0; row < routes.rows(); ++row) {
        std::uint64_t prev = 0;
        for (const PackedMessage& m : routes.messages(row)) {
            check(m.offset >= kPacketHeaderSize && m.offset < size && m.offset > prev);
            check(m.offset < m.text() && m.text() <= m.body() && m.body() <= m.end && m.end <= size);
            prev = m.offset;
            PackedMessageHeader h;
            s.seek(m.offset);
            check(read_routed_header(s, m, h) && s.tell() == m.body());
            check(std::strlen(h.dateTime) < sizeof h.dateTime && std::strlen(h.toUserName) < sizeof h.toUserName &&
                  std::strlen(h.fromUserName) < sizeof h.fromUserName && std::strlen(h.subject) < sizeof h.subject);
            char date[sizeof h.dateTime];
            std::memcpy(date, h.dateTime, sizeof date);
            convert_packet_date(date);
            check(std::strlen(date) == 17);
            // The text the import reads again ends where the routing pass said.
            int lr = m.has_body ? 1 : 0;
            while (lr > 0) {
                lr = scan_packet_line(s, line);
                check(line.len <= kLineMax && (line.view || line.text[line.len] == '\0'));
            }
            check(s.tell() == m.end);
            ++total;
        }
    }
    check(total == r.routed);
    return 0;
}
