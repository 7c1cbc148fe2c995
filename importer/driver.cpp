#include <cstring>

#include "common/le.h"
#include "common/log.h"
#include "common/settings.h"
#include "common/startup.h"
#include "common/state.h"
#include "common/tracked.h"
#include "importer/entry.h"
#include "importer/importer.h"
#include "importer/progress.h"
#include "platform/platform.h"

namespace {

char upper(std::uint8_t c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c); }

// The packet's password field against PktPassword: 8 bytes, NUL-padded,
// without regard to case.
bool password_matches(const PacketHeader& h, const char* configured) {
    for (int i = 0; i < 8; ++i)
        if (upper(h.password[static_cast<std::size_t>(i)]) != upper(static_cast<std::uint8_t>(configured[i])))
            return false;
    return true;
}

int as_int(std::uint16_t v) { return static_cast<int>(static_cast<std::int16_t>(v)); }

}  // namespace

void import_packets(const Settings& s) {
    PacketStream stream;
    ImportContext ctx{&s, &stream};
    bool any_accepted = false;
    const NetAddress& board = s.bbs_address;

    // What a stopped run left half done is settled before anything else.
    progress::recover(s);
    for (const platform::FoundFile& found : platform::find_files(s.inbound_path + "*.PKT")) {
        std::string path = s.inbound_path + found.name;
        std::FILE* f = open_tracked(path, "rb");
        if (!f) {
            log_fmt(LOG_ERROR, "Error opening %s ... skipping to the next PKT.", path.c_str());
            continue;
        }
        stream.attach_file(f);
        std::uint8_t raw[kPacketHeaderSize];
        std::size_t got = 0;
        for (int c; got < kPacketHeaderSize && (c = stream.get()) >= 0;) raw[got++] = static_cast<std::uint8_t>(c);
        // A file shorter than a packet header is no packet for us (perhaps one
        // still being received).
        PacketHeader h;
        if (got == kPacketHeaderSize) h = decode_packet_header(std::span<const std::uint8_t, kPacketHeaderSize>(raw));
        if (got < kPacketHeaderSize || static_cast<std::int16_t>(h.destZone) != board.zone ||
            static_cast<std::int16_t>(h.destNet) != board.net || static_cast<std::int16_t>(h.destNode) != board.node) {
            stream.detach();
            close_tracked(f);
            continue;
        }
        if (s.pkt_password[0] != '\0' && !password_matches(h, s.pkt_password)) {
            log_fmt(LOG_ERROR, "Packet %s from %d:%d/%d.%d has a wrong password ... left in place.", path.c_str(),
                    as_int(h.origZone), as_int(h.origNet), as_int(h.origNode), as_int(h.origPoint));
            stream.detach();
            close_tracked(f);
            continue;
        }
        any_accepted = true;
        if (static_cast<std::int16_t>(h.destPoint) == board.point)
            log_fmt(LOG_NORMAL, "Importing %s (%lu) from %d:%d/%d.%d", path.c_str(),
                    static_cast<unsigned long>(found.size), as_int(h.origZone), as_int(h.origNet),
                    as_int(h.origNode), as_int(h.origPoint));
        else
            log_fmt(LOG_NORMAL, "Importing %s (%lu) from %d:%d/%d.%d for %d:%d/%d.%d", path.c_str(),
                    static_cast<unsigned long>(found.size), as_int(h.origZone), as_int(h.origNet),
                    as_int(h.origNode), as_int(h.origPoint), as_int(h.destZone), as_int(h.destNet),
                    as_int(h.destNode), as_int(h.destPoint));

        progress::begin_packet(s, path);
        RouteResult route = route_messages(stream, s.areas);
        (void)import_areas(ctx, s.areas);
        const bool read_error = stream.read_error();
        stream.detach();
        close_tracked(f);

        if (read_error) {
            log_fmt(LOG_ERROR, "Read error on %s: its mail may not all have been imported.", path.c_str());
            error_seen = 1;
        }
        if (route.too_large) {
            log_fmt(LOG_ERROR, "%s is too large: mail beyond its first 4 GiB was not imported.", path.c_str());
            error_seen = 1;
        }
        if (!route.end_word_seen) {
            // Cut off (or still being received): what it held went in, the rest may follow.
            log_fmt(LOG_ERROR, "%s ends before its end word: the packet is incomplete and is kept.", path.c_str());
            error_seen = 1;
        }
        bool deleted = false;
        if (error_seen) {
            log_fmt(LOG_ERROR, "An error has been found in %s.\n", path.c_str());
            error_seen = 0;
        } else if (platform::remove_file(path)) {
            deleted = true;
            log_line("All mail has been imported. The packet has been deleted.\n", LOG_NORMAL);
        } else {
            log_fmt(LOG_ERROR, "All mail has been imported, but %s could not be deleted.\n", path.c_str());
        }
        progress::end_packet(deleted);
        release_routes(s.areas);
    }

    if (!any_accepted)
        log_line("No mail to process ... exiting.", LOG_NORMAL);
    else
        save_high_pointers_if_loaded();
}

int import_main(int argc, char** argv) {
    clear_open_files();
    std::FILE* cfg = init_program("VeltoIn", argc, argv);
    Settings s = read_settings(cfg, ProgramKind::importer);
    if (!s.areas) {
        log_line("No [Areas] section in VELTO.CFG ... exiting.", LOG_ERROR);
        end_program(1);
    }
    import_packets(s);
    finish_run(s);
    return 1;
}
