#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/ascii.h"
#include "common/config.h"
#include "common/journal.h"
#include "common/le.h"
#include "common/log.h"
#include "common/run.h"
#include "common/settings.h"
#include "common/startup.h"
#include "common/state.h"
#include "common/tracked.h"
#include "importer/entry.h"
#include "importer/importer.h"
#include "importer/progress.h"
#include "platform/platform.h"

namespace {

// The packet's password field against PktPassword: 8 bytes, NUL-padded,
// without regard to case.
bool password_matches(const PacketHeader& h, const char* configured) {
    for (int i = 0; i < 8; ++i)
        if (ascii::upper(h.password[static_cast<std::size_t>(i)]) != ascii::upper(static_cast<std::uint8_t>(configured[i])))
            return false;
    return true;
}

int as_int(std::uint16_t v) { return static_cast<int>(static_cast<std::int16_t>(v)); }

// Only a plain name of a regular file in the inbound itself is read: a name
// with a drive or directory part would name a file elsewhere (a colon makes
// "C:X.PKT" a file on drive C), and a symbolic link would import its target.
bool received_file_ok(const platform::FoundFile& found, std::string path) {
    ascii::make_upper(path);
    if (found.name.find_first_of(":\\/") != std::string::npos) {
        log_fmt(LOG_ERROR, "%s is not a plain file name ... skipped.", path.c_str());
        return false;
    }
    if (found.symlink) {
        log_fmt(LOG_ERROR, "%s is a symbolic link ... skipped.", path.c_str());
        return false;
    }
    return true;
}

// A packet whose own bytes are broken would give the same errors in every
// round: once its good mail is in, it is renamed <name>.BAD (never over an
// existing file), which the packet search does not find. path as the
// messages spell it, exact as the file is named. True when it was moved.
bool set_aside_broken(const std::string& path, const std::string& exact) {
    std::string bad;
    bool moved = false, exists = false;
    for (int n = 0; n < 1000 && !moved; ++n) {
        bad = n == 0 ? path + ".BAD" : path + "." + std::to_string(n) + ".BAD";
        moved = platform::link_exclusive(exact, bad, &exists);
        if (!moved && !exists) break;
    }
    if (!moved) {
        log_fmt(LOG_ERROR, "%s holds invalid message headers and could not be renamed to %s: it is kept.\n",
                path.c_str(), bad.c_str());
        return false;
    }
    log_fmt(LOG_ERROR, "%s holds invalid message headers: its good mail has been imported and it is renamed to %s.\n",
            path.c_str(), bad.c_str());
    return true;
}

// The packet in hand.
struct Packet {
    std::string exact;  // the file as it is named
    std::string path;   // as the messages spell it (upper-cased)
    // Its first bytes, as its first read brought them: its progress file
    // knows it again by them.
    std::vector<std::uint8_t> first_bytes;
};

// The header is read, checked and the packet accepted; what its messages
// hold is imported. Says what to do with the file.
PacketFate import_packet(ImportRun& run, const Packet& p) {
    PacketStream& stream = run.stream;
    PacketFate result;
    const RouteResult route = route_messages(stream, run.settings.areas, run.routes);
    // The reader counts the invalid headers; the routing pass met them all.
    const std::size_t invalid = stream.invalid_headers;
    // What the start could not settle keeps the first packet taken, unless
    // that one is broken (set aside once its good mail is in).
    if (run.progress.take_recovery_kept() && invalid == 0) ++result.problems;
    if (invalid > kInvalidHeaderLines)
        log_fmt(LOG_ERROR, "%s holds %zu invalid message headers; only the first %zu are shown.", p.path.c_str(),
                invalid, kInvalidHeaderLines);
    run.progress.begin_packet(p.exact, p.first_bytes);
    const AreasResult imported = import_areas(run);
    if (imported.pointers_unreadable) end_program(1);  // logged
    result.problems += imported.problems;
    // The progress log has said why already.
    if (run.progress.packet_kept()) ++result.problems;
    if (imported.stopped) {
        // What went in is on the disk and known; the packet is kept.
        result.stopped = result.keep_packet = true;
        return result;
    }
    if (stream.read_error()) {
        log_fmt(LOG_ERROR, "Read error on %s (%s): its mail may not all have been imported.", p.path.c_str(),
                std::strerror(stream.read_errno() ? stream.read_errno() : EIO));
        ++result.problems;
    }
    if (route.too_large) {
        log_fmt(LOG_ERROR, "%s is too large: mail beyond its first 4 GiB was not imported.", p.path.c_str());
        ++result.problems;
    }
    if (!route.end_word_seen && invalid == 0) {
        // Cut off (or still being received): what it held went in, the rest may follow.
        // (One that holds invalid headers is broken, not on its way.)
        log_fmt(LOG_ERROR, "%s ends before its end word: the packet is incomplete and is kept.", p.path.c_str());
        ++result.problems;
    }
    result.keep_packet = result.problems > 0;
    return result;
}

}  // namespace

void import_packets(ImportRun& run) {
    const Settings& s = run.settings;
    PacketStream& stream = run.stream;
    bool any_accepted = false;
    const NetAddress& board = s.bbs_address;

    for (const platform::FoundFile& found : platform::find_files(s.inbound_path + "*.PKT")) {
        if (stop_requested()) {
            log_stop("the packets left wait for the next run.");
            break;
        }
        // Messages name the packet upper-cased; the file is the one of its own
        // spelling (another may differ from it only in case).
        Packet p;
        p.exact = s.inbound_path + found.name;
        p.path = ascii::to_upper(p.exact);
        const std::string& path = p.path;
        const std::string& exact = p.exact;
        if (!received_file_ok(found, path)) continue;
        // "n": a name made a link after the search is not followed either.
        std::FILE* f = open_tracked_exact(exact, "rbn");
        if (!f) {
            log_fmt(LOG_ERROR, "Error opening %s ... skipping to the next PKT.", path.c_str());
            continue;
        }
        stream.attach_file(f);
        const std::size_t first = std::min(stream.avail(), progress::kIdentBytes);
        p.first_bytes.assign(stream.cur(), stream.cur() + first);
        std::uint8_t raw[kPacketHeaderSize];
        std::size_t got = 0;
        for (int c; got < kPacketHeaderSize && (c = stream.get()) >= 0;) raw[got++] = static_cast<std::uint8_t>(c);
        if (stream.read_error()) {
            // Not known to be short: it stays for the next run.
            log_fmt(LOG_ERROR, "Read error on %s (%s) ... skipping to the next PKT.", path.c_str(),
                    std::strerror(stream.read_errno() ? stream.read_errno() : EIO));
            stream.detach();
            close_tracked(f);
            continue;
        }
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

        const PacketFate r = import_packet(run, p);
        // Invalid headers are the packet's own fault: it is set aside once
        // its good mail is in, unless something else went wrong too.
        const bool broken = stream.invalid_headers > 0;
        stream.detach();
        close_tracked(f);
        if (r.stopped) {
            const std::string what = "the rest of " + path + " waits for the next run.";
            log_stop(what.c_str());
            run.progress.end_packet(false);
            run.routes.clear();
            break;
        }
        // What the packet gave is on the disk before it may go.
        const bool synced = run.progress.sync_link_renames();
        bool gone = false;
        if (r.keep_packet || !synced) {
            log_fmt(LOG_ERROR, "An error has been found in %s.\n", path.c_str());
        } else if (broken) {
            gone = set_aside_broken(path, exact);
        } else if (platform::remove_file(exact)) {
            gone = true;
            log_line("All mail has been imported. The packet has been deleted.\n", LOG_NORMAL);
        } else {
            log_fmt(LOG_ERROR, "All mail has been imported, but %s could not be deleted.\n", path.c_str());
        }
        // Its progress goes with it (deleted or set aside), never before.
        run.progress.end_packet(gone);
        run.routes.clear();
    }

    if (!any_accepted) {
        log_line("No mail to process ... exiting.", LOG_NORMAL);
        return;
    }
    switch (save_high_pointers_if_loaded(run)) {
        case PointersSave::saved:
            break;
        case PointersSave::not_staged:
            not_saved(kPointersFileName);
        case PointersSave::not_written:
            end_program(1);  // logged
    }
}

int import_main(int argc, char** argv) {
    Settings s = start_board_run("VeltoIn", ProgramKind::importer, argc, argv);
    {
        ImportRun run(s);
        // What a stopped VeltoIn left half done is settled next: its records
        // name temporaries that the clearing away must not take before.
        run.progress.recover(run.links);
        remove_stale_temporaries(s);
        if (!s.areas) {
            log_line("No [Areas] section in VELTO.CFG ... exiting.", LOG_ERROR);
            end_program(1);
        }
        if (area_index_by_tag(s.areas, "NETMAIL") < 0 && area_index_by_tag(s.areas, "TRASH") < 0)
            log_line("[Areas] has neither NETMAIL nor TRASH: mail for unknown areas and netmail will be dropped.",
                     LOG_ERROR);
        import_packets(run);
    }
    finish_run(s);
    return 1;
}
