// VeltoOut's main flow: the walk over the areas, from each area's high
// pointer on, handing every message waiting to be exported to the packer.
#include <cstdio>
#include <cstring>
#include <string>

#include "common/ascii.h"
#include "common/journal.h"
#include "common/links_out.h"
#include "common/log.h"
#include "common/msgbase.h"
#include "common/pointers.h"
#include "common/run.h"
#include "common/settings.h"
#include "common/startup.h"
#include "common/state.h"
#include "common/tracked.h"
#include "exporter/entry.h"
#include "exporter/export.h"

namespace {

bool is_trash(const char* tag) { return ascii::equal_nocase(tag, "TRASH"); }

long as_long(std::uint32_t v) { return static_cast<long>(static_cast<std::int32_t>(v)); }

// The packet, the stored netmail, the pointers and the link files of the run
// were staged under temporary names: they become visible together here.
void commit_run() {
    std::string failed;
    if (!journal_commit(&failed)) not_saved(failed);
}

// The run's failure path: logs text at LOG_ERROR, removes the temporary
// packet, drops the link window without saving, exit code 1. Nothing of
// the run is sent.
[[noreturn]] void abort_export(ExportRun& run, const std::string& text) {
    log_line(text.c_str(), LOG_ERROR);
    run.packet.discard();
    run.links.close();
    run.msg_area.close();
    end_program(1);
}

void close_packet_or_abort(ExportRun& run) {
    if (run.packet.close() != PacketResult::ok) abort_export(run, run.packet.failure());
}

// A failed save was logged (one the journal refused is logged by
// not_saved): the run ends.
void save_pointers_or_end(HighPointers& hp) {
    switch (hp.save()) {
        case PointersSave::saved:
            return;
        case PointersSave::not_staged:
            not_saved(kPointersFileName);
        case PointersSave::not_written:
            break;
    }
    end_program(1);
}

}  // namespace

bool is_exportable(const MessageHeader& h) {
    if (h.export_flag == 'N' || h.export_flag == 'n') return false;
    if (h.deleted_flag == 'Y' || h.deleted_flag == 'y') return false;
    return true;
}

std::int16_t max_area_number(const AreaEntry* table) {
    std::int16_t best = table[0].number;
    for (int i = 0; table[i].number != 0; ++i)
        if (table[i].number > best) best = table[i].number;
    return best;
}

int export_main(int argc, char** argv) {
    Settings s = start_board_run("VeltoOut", ProgramKind::exporter, argc, argv);
    remove_stale_temporaries(s);
    // Everything the run sends becomes visible together, at commit_run.
    journal_begin();

    ExportRun run(s);
    HighPointers& hp = run.pointers;
    if (hp.load(max_area_number(s.areas)) != PointersLoad::loaded) end_program(1);  // logged
    MsgArea& msg_area = run.msg_area;

    bool stopping = false;
    for (int row = 0; !stopping && s.areas[row].number != 0; ++row) {
        const AreaEntry& area = s.areas[row];
        if (is_trash(area.tag)) continue;
        const std::int16_t number = area.number;
        if (number < 1 || number > hp.count()) continue;  // the table allows neither

        if (msg_area.open(s.msg_base_path, number, "rb") != AreaOpen::opened) {
            log_fmt(LOG_ERROR, "Area #%d (%s) could not be opened... skipping.", number, area.tag);
            continue;
        }
        // One explicit seek gives the text stream a known offset, so the packer's
        // position checks need no system call per message.
        const std::uint32_t area_high = msg_area.last_number();
        std::fseek(msg_area.text_file(), 0, SEEK_SET);
        const std::uint32_t pointer = hp[number];
        // A pointer at the top of the number range has nothing after it.
        if (pointer == 0xFFFFFFFFu || msg_area.seek_msg(pointer + 1) == 0) {
            msg_area.close();
            continue;
        }

        int exported = 0;
        bool any_read = false;
        bool held_back = false;
        std::uint32_t last_read = 0;
        MessageHeader h;
        while (!stopping && msg_area.read_message_header(h)) {
            if (stop_requested()) {
                // This message and the rest of the area wait for the next run.
                stopping = true;
                if (h.msg_number != 0 && h.msg_number - 1 > hp[number]) hp[number] = h.msg_number - 1;
                held_back = true;
                break;
            }
            any_read = true;
            last_read = h.msg_number;
            if (!is_exportable(h)) continue;
            if (!run.packet.is_open()) {
                switch (run.packet.open(s.outbound_path, s.bbs_address, s.hub_address)) {
                    case PacketResult::ok:
                        break;
                    case PacketResult::no_name:
                        end_program(1);
                    case PacketResult::failed:
                        abort_export(run, run.packet.failure());
                }
            }
            const std::uint32_t fresh = area_high - pointer;
            // Opening the area's window saves the one of the area before.
            const LinksOpen opened = run.links.open(number, fresh, area_high, pointer);
            if (opened == LinksOpen::not_saved) end_program(1);
            if (opened != LinksOpen::opened) {
                msg_area.close();
                close_packet_or_abort(run);
                save_pointers_or_end(hp);
                commit_run();
                end_program(1);
            }
            const PackResult r = pack_message(run, area.tag, h);
            if (r == PackResult::sent) {
                ++exported;
                hp[number] = h.msg_number;
            } else if (r == PackResult::no_link_room) {
                hp[number] = h.msg_number - 1;
                held_back = true;
                log_fmt(LOG_NORMAL, "Area #%d (%s): no memory left for the MSGIDs of message #%ld on; they wait for the next run.",
                        number, area.tag, as_long(h.msg_number));
                break;
            } else if (r == PackResult::not_stored || r == PackResult::unreadable) {
                // A netmail for this board that could not be stored, or a
                // message that could not be read: sent only whole, it and
                // the rest of the area wait for the next run.
                if (h.msg_number != 0) hp[number] = h.msg_number - 1;
                held_back = true;
                log_fmt(LOG_ERROR,
                        "Area #%d (%s): message #%ld could not be %s; the rest of the area waits for the next run.",
                        number, area.tag, as_long(h.msg_number), r == PackResult::not_stored ? "stored" : "read");
                break;
            } else if (r == PackResult::write_failed) {
                abort_export(run, run.packet.failure());
            }
        }
        if (!held_back && msg_area.read_error() != 0) {
            // A header that could not be read ends the area there; the
            // pointer stays on the last one read.
            log_fmt(LOG_ERROR,
                    "Area #%d (%s): its headers after message #%ld could not be read; the rest waits for the next run.",
                    number, area.tag, as_long(last_read != 0 ? last_read : pointer));
        }
        if (any_read && !held_back) hp[number] = last_read;
        msg_area.close();
        if (exported != 0)
            log_fmt(LOG_NORMAL, "Base#:%4d Tag: %-8.8s Export: %3d Last: %6ld Hi: %6ld", number, area.tag, exported,
                    as_long(hp[number]), as_long(area_high));
    }

    if (msg_area.is_open()) msg_area.close();
    if (stopping) log_stop("what was packed so far is sent; the rest waits for the next run.");
    const bool had_packet = run.packet.is_open();
    if (had_packet) {
        close_packet_or_abort(run);
        save_pointers_or_end(hp);
    }
    if (run.links.save() != LinksSave::saved) end_program(1);  // logged
    commit_run();

    free_tracked(s.areas);
    s.areas = nullptr;
    if (!had_packet) log_line("No mail waiting to be exported has been found.", LOG_NORMAL);
    log_line(nullptr, LOG_NORMAL);
    return 1;
}
