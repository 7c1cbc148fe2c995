#include "common/log.h"
#include "common/settings.h"
#include "common/startup.h"
#include "common/state.h"
#include "common/tracked.h"
#include "importer/entry.h"

int import_main(int argc, char** argv) {
    clear_open_files();
    std::FILE* cfg = init_program("VeltoIn", argc, argv);
    Settings s = read_settings(cfg, ProgramKind::importer);
    if (!s.areas) {
        log_line("No [Areas] section in VELTO.CFG ... exiting.", LOG_ERROR);
        end_program(1);
    }
    finish_run(s);
    return 1;
}
