// VeltoLink's command line: in, out, check, new-board, new-area, news-password.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/journal.h"
#include "common/log.h"
#include "common/run.h"
#include "common/startup.h"
#include "common/state.h"
#include "common/tracked.h"
#include "link/entry.h"
#include "link/link.h"
#include "link/trust.h"
#include "nntp/nntp.h"
#include "platform/platform.h"
#include "platform/users.h"

namespace {

void usage(std::FILE* to) {
    std::fputs(
        "Usage: VeltoLink in [-debug]        unpack bundles, move received files to AttachPath\n"
        "       VeltoLink out [-debug]       hand packets and stored netmail to binkd\n"
        "       VeltoLink check              look the board over; changes nothing\n"
        "       VeltoLink new-area TAG [--number N]   add a message area to the board\n"
        "       VeltoLink news-password      set velto-nntpd's NewsPassword (read from the terminal)\n"
        "       VeltoLink new-board DIR --address Z:N/F --hub Z:N/F --sysop NAME\n"
        "                 [--origin TEXT] [--password PW] [--binkd-outbound DIR] [--area TAG]...\n"
        "                 [--owner USER]\n"
        "       VeltoLink --help | --version\n"
        "in, out, check, new-area and news-password work on the board in the current directory\n"
        "(its VELTO.CFG). See VeltoLink(1).\n",
        to);
}

// What the command line asks for, read once before anything is done.
enum class Command { in, out, check, news_password, new_board, new_area, help, version };

struct LinkCommand {
    Command command = Command::help;
    bool debug = false;     // in, out: -debug
    NewBoardOptions board;  // new-board
    std::string area_tag;   // new-area
    int area_number = 0;    // new-area --number; 0: the next free one
};

// false when the command line is wrong (what is wrong printed): exit code 2.
bool parse_new_board(int argc, char** argv, NewBoardOptions& o) {
    if (argc < 3 || argv[2][0] == '-') {
        usage(stderr);
        return false;
    }
    o.dir = argv[2];
    for (int i = 3; i < argc; ++i) {
        std::string opt = argv[i];
        if (i + 1 >= argc) {
            std::fprintf(stderr, "VeltoLink new-board: %s needs a value\n", opt.c_str());
            return false;
        }
        std::string v = argv[++i];
        if (opt == "--address") o.address = v;
        else if (opt == "--hub") o.hub = v;
        else if (opt == "--sysop") o.sysop = v;
        else if (opt == "--origin") o.origin = v;
        else if (opt == "--password") o.password = v;
        else if (opt == "--binkd-outbound") o.binkd_outbound = v;
        else if (opt == "--area") o.areas.push_back(v);
        else if (opt == "--owner")
            o.owner = v;
        else {
            std::fprintf(stderr, "VeltoLink new-board: unknown option %s\n", opt.c_str());
            usage(stderr);
            return false;
        }
    }
    if (o.address.empty() || o.hub.empty() || o.sysop.empty()) {
        std::fputs("VeltoLink new-board: --address, --hub and --sysop are needed\n", stderr);
        return false;
    }
    return true;
}

bool parse_new_area(int argc, char** argv, LinkCommand& c) {
    if (argc < 3 || argv[2][0] == '-') {
        usage(stderr);
        return false;
    }
    c.area_tag = argv[2];
    for (int i = 3; i < argc; ++i) {
        char* end = nullptr;
        if (std::strcmp(argv[i], "--number") == 0 && i + 1 < argc) {
            errno = 0;
            long n = std::strtol(argv[++i], &end, 10);
            if (*argv[i] == '\0' || *end != '\0' || n < 1 || n > 32767 || errno) {
                std::fprintf(stderr, "VeltoLink new-area: --number %s is not from 1 to 32767\n", argv[i]);
                return false;
            }
            c.area_number = static_cast<int>(n);
            continue;
        }
        usage(stderr);
        return false;
    }
    return true;
}

bool parse_command_line(int argc, char** argv, LinkCommand& c) {
    const char* first = argc >= 2 ? argv[1] : "";
    if (std::strcmp(first, "in") == 0 || std::strcmp(first, "out") == 0) {
        c.command = first[0] == 'i' ? Command::in : Command::out;
        for (int i = 2; i < argc; ++i) {
            if (!is_debug_switch(argv[i])) {
                usage(stderr);
                return false;
            }
            c.debug = true;
        }
        return true;
    }
    if (std::strcmp(first, "new-board") == 0) {
        c.command = Command::new_board;
        return parse_new_board(argc, argv, c.board);
    }
    if (std::strcmp(first, "new-area") == 0) {
        c.command = Command::new_area;
        return parse_new_area(argc, argv, c);
    }
    if (argc == 2 && std::strcmp(first, "check") == 0) {
        c.command = Command::check;
        return true;
    }
    if (argc == 2 && std::strcmp(first, "news-password") == 0) {
        c.command = Command::news_password;
        return true;
    }
    if (argc == 2 && (std::strcmp(first, "--help") == 0 || std::strcmp(first, "-h") == 0)) {
        c.command = Command::help;
        return true;
    }
    if (argc == 2 && std::strcmp(first, "--version") == 0) {
        c.command = Command::version;
        return true;
    }
    usage(stderr);
    return false;
}

// VeltoLink in or out on the board in the current directory.
int run_mail_step(bool inbound, bool debug) {
    debug_mode = debug ? 1 : 0;
    print_banner();
    std::string cfg_name = kConfigFileName;
    errno = 0;
    std::FILE* cfg = open_tracked(cfg_name, "rt");
    if (!cfg) {
        std::fprintf(stderr, "VeltoLink: %s: %s (run it from the board's directory)\n", kConfigFileName,
                     std::strerror(errno ? errno : ENOENT));
        return 1;
    }
    check_board_owner(cfg);
    begin_board_run();
    const LinkSettings s = read_link_settings(cfg, !inbound);
    // Directories that mix would let received files pose as the board's
    // own, or mail go where it must not: nothing is touched then.
    std::vector<std::string> problems;
    if (!check_board_dirs(s, &problems)) {
        for (const std::string& p : problems) log_fmt(LOG_ERROR, "%s: %s ... exiting.", kConfigFileName, p.c_str());
        log_line(nullptr, LOG_NORMAL);
        return 1;
    }
    // A mistyped outbound made here would take the mail where binkd never
    // looks: it must be there already.
    if (!inbound && !platform::directory_exists(s.binkd_outbound)) {
        const std::string why = platform::writable(s.binkd_outbound);
        log_fmt(LOG_ERROR, "BinkdOutbound %s: %s: make it where binkd's domain line says, or correct %s ... exiting.",
                s.binkd_outbound.c_str(), why.empty() ? "not a directory" : why.c_str(), kConfigFileName);
        end_program(1);
    }
    // A committed VeltoOut or VeltoIn run that was stopped is completed first,
    // by whichever program starts next.
    set_board_directories(s.msg_base_path, s.outbound_path, s.mailer_out_path);
    replay_journal();
    // Stale temporaries are cleared where VeltoLink makes them, but not in
    // MailerOutPath: VeltoIn's progress records may name netmail there that
    // only VeltoIn's next start settles. Nor in the inbound and the attach
    // directory: a received file may have any name there, and VeltoLink in's
    // own temporaries are named by its journal or in its work directory.
    std::vector<std::string> dirs = {std::string(), s.outbound_path};
    if (!s.binkd_outbound.empty()) {
        for (int zone : {static_cast<int>(s.hub_address.zone), static_cast<int>(s.bbs_address.zone)}) {
            std::string z = bso_zone_dir(s.binkd_outbound, s.binkd_zone, zone);
            dirs.push_back(z + "/");
            dirs.push_back(z + "/velto/");
        }
    }
    // What a stopped run began is finished first (its journal may name
    // temporaries), and the step goes on only when that is done. A finished
    // journal may have logged an error of its own (a bundle set aside); only
    // one still there holds the step, and one waiting for a busy node is no
    // error: the next round finishes it.
    LinkRun run(s);
    StepResult result = inbound ? finish_in_journal(run) : finish_out_journal(run);
    if (goes_on(result)) {
        remove_stale_temporaries_in(dirs);
        add_part(result, inbound ? link_in(run) : link_out(run));
    }
    log_line(nullptr, LOG_NORMAL);
    return exit_code(result);
}

}  // namespace

int link_main(int argc, char** argv) {
    clear_open_files();
    program_name = "VeltoLink";
    LinkCommand c;
    if (!parse_command_line(argc, argv, c)) return 2;
    switch (c.command) {
        case Command::in:
        case Command::out:
            return run_mail_step(c.command == Command::in, c.debug);
        case Command::new_board:
            return new_board(c.board);
        case Command::new_area:
            return new_area(c.area_tag, c.area_number);
        case Command::check:
            return link_check();
        case Command::news_password:
            return nntp::news_password_main();
        case Command::help:
            usage(stdout);
            return 0;
        case Command::version:
            std::printf("VeltoLink (Velto) %d.%d\n", kVersionMajor, kVersionMinor);
            return 0;
    }
    return 2;
}
