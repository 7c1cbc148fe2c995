// VeltoLink's command line: in, out, new-board.
#include <cstring>
#include <string>

#include "common/ascii.h"
#include "common/journal.h"
#include "common/log.h"
#include "common/run.h"
#include "common/startup.h"
#include "common/state.h"
#include "common/tracked.h"
#include "link/entry.h"
#include "link/link.h"

namespace {

void usage(std::FILE* to) {
    std::fputs("Usage: VeltoLink in [-debug]        unpack bundles, move received files to AttachPath\n"
               "       VeltoLink out [-debug]       hand packets and stored netmail to binkd\n"
               "       VeltoLink new-board DIR --address Z:N/F --hub Z:N/F --sysop NAME\n"
               "                 [--origin TEXT] [--password PW] [--binkd-outbound DIR] [--area TAG]...\n"
               "in and out read VELTO.CFG from the current directory. See VeltoLink(1).\n",
               to);
}

int run_mail_step(bool inbound, int argc, char** argv) {
    debug_mode = 0;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        ascii::make_upper(a);
        if (a.find("BUG") == std::string::npos) {
            usage(stderr);
            return 2;
        }
        debug_mode = 1;
    }
    std::fprintf(stdout, "\n\n           %s v%d.%d\n\n", program_name, kVersionMajor, kVersionMinor);
    std::fflush(stdout);
    std::string cfg_name = kConfigFileName;
    std::FILE* cfg = open_tracked(cfg_name, "rt");
    if (!cfg) {
        std::fprintf(stderr, "VeltoLink: no %s in the current directory (run it from the board's directory)\n",
                     kConfigFileName);
        return 1;
    }
    begin_board_run();
    LinkSettings s = read_link_settings(cfg, !inbound);
    // A committed VeltoOut or VeltoIn run that was stopped is completed first,
    // by whichever program starts next.
    set_board_directories(s.msg_base_path, s.outbound_path, s.mailer_out_path);
    replay_journal();
    // Stale temporaries are cleared where VeltoLink makes them, but not in
    // MailerOutPath: VeltoIn's progress records may name netmail there that
    // only VeltoIn's next start settles.
    std::vector<std::string> dirs = {std::string(), s.inbound_path, s.outbound_path, s.attach_path};
    if (!s.binkd_outbound.empty()) {
        for (int zone : {static_cast<int>(s.hub_address.zone), static_cast<int>(s.bbs_address.zone)}) {
            std::string z = bso_zone_dir(s.binkd_outbound, s.binkd_zone, zone);
            dirs.push_back(z + "/");
            dirs.push_back(z + "/velto/");
        }
    }
    // What a stopped run began is finished first (its journal may name
    // temporaries), and the step goes on only when that is done.
    int errors = inbound ? finish_in_journal(s) : finish_out_journal(s);
    if (errors == 0) {
        remove_stale_temporaries_in(dirs);
        errors = inbound ? link_in(s) : link_out(s);
    }
    if (errors < 0) errors = 0;  // a busy node: the next round
    log_line(nullptr, LOG_NORMAL);
    return errors == 0 ? 0 : 1;
}

int run_new_board(int argc, char** argv) {
    NewBoardOptions o;
    if (argc < 3 || argv[2][0] == '-') {
        usage(stderr);
        return 2;
    }
    o.dir = argv[2];
    for (int i = 3; i < argc; ++i) {
        std::string opt = argv[i];
        if (i + 1 >= argc) {
            std::fprintf(stderr, "VeltoLink new-board: %s needs a value\n", opt.c_str());
            return 2;
        }
        std::string v = argv[++i];
        if (opt == "--address") o.address = v;
        else if (opt == "--hub") o.hub = v;
        else if (opt == "--sysop") o.sysop = v;
        else if (opt == "--origin") o.origin = v;
        else if (opt == "--password") o.password = v;
        else if (opt == "--binkd-outbound") o.binkd_outbound = v;
        else if (opt == "--area") o.areas.push_back(v);
        else {
            std::fprintf(stderr, "VeltoLink new-board: unknown option %s\n", opt.c_str());
            usage(stderr);
            return 2;
        }
    }
    if (o.address.empty() || o.hub.empty() || o.sysop.empty()) {
        std::fputs("VeltoLink new-board: --address, --hub and --sysop are needed\n", stderr);
        return 2;
    }
    return new_board(o);
}

}  // namespace

int link_main(int argc, char** argv) {
    clear_open_files();
    program_name = "VeltoLink";
    if (argc >= 2 && std::strcmp(argv[1], "in") == 0) return run_mail_step(true, argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "out") == 0) return run_mail_step(false, argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "new-board") == 0) return run_new_board(argc, argv);
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        usage(stdout);
        return 0;
    }
    usage(stderr);
    return 2;
}
