#include "common/log.h"
#include "common/settings.h"
#include "common/startup.h"
#include "common/tracked.h"
#include "exporter/entry.h"

int export_main(int argc, char** argv) {
    clear_open_files();
    std::FILE* cfg = init_program("VeltoOut", argc, argv);
    Settings s = read_settings(cfg, ProgramKind::exporter);
    finish_run(s);
    return 1;
}
