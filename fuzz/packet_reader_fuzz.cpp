// Any bytes as an inbound packet: the routing pass and a reread of every
// message it located, as the import pass reads them. Checks that the lists
// are sound (ascending offsets inside the packet, counts that match), that
// lines stay within their limit, and that dates always convert to 17
// characters.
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
    error_seen = 0;
    std::vector<AreaEntry> table = make_table();
    PacketStream s;
    s.attach_memory(data, size);
    s.seek(kPacketHeaderSize);

    RouteResult r = route_messages(s, table.data());
    check(s.tell() == (size < kPacketHeaderSize ? size : kPacketHeaderSize));

    std::size_t total = 0;
    PacketLine line;
    for (AreaEntry* row = table.data(); row->number != 0; ++row) {
        check(row->msg_offsets != nullptr);
        std::int32_t n = 0;
        std::uint32_t prev = 0;
        for (; row->msg_offsets[n] != 0; ++n) {
            const std::uint32_t off = row->msg_offsets[n];
            check(off >= kPacketHeaderSize && off < size && off > prev);
            prev = off;
            const std::uint64_t len = routed_length(table.data(), *row, static_cast<std::size_t>(n));
            check(len > 0 && off + len <= size);

            s.seek(off, len);
            PackedMessageHeader h;
            (void)read_packed_header(s, h);
            check(std::strlen(h.dateTime) < sizeof h.dateTime && std::strlen(h.toUserName) < sizeof h.toUserName &&
                  std::strlen(h.fromUserName) < sizeof h.fromUserName && std::strlen(h.subject) < sizeof h.subject);
            convert_packet_date(h.dateTime);
            check(std::strlen(h.dateTime) == 17);
            s.reset_line();
            int lr;
            do {
                lr = read_packet_line(s, line);
                check(line.len <= kLineMax && line.text[line.len] == '\0');
            } while (lr > 0);
            // The text of a routed message ends where the routing pass said.
            check(s.tell() == off + len);
        }
        check(n == row->msg_count);
        total += static_cast<std::size_t>(n);
    }
    check(total == r.routed);
    release_routes(table.data());
    return 0;
}
