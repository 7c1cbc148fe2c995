/*
 * Guards a board for the span of one run and clears up after runs that were stopped. The state
 * shared here is g_run, which holds the lock descriptor and whether the stop line was logged. The
 * lock comes first, because replaying the journal and sweeping temporaries change files that
 * another run could be using.
 */
#include "common/run.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/ascii.h"
#include "common/journal.h"
#include "common/log.h"
#include "common/settings.h"
#include "common/startup.h"
#include "common/state.h"
#include "common/tracked.h"
#include "platform/platform.h"

namespace {

constexpr int kLockAttempts = 30;

// A lock_fd of -1 means no lock is held; begin_board_run tests its sign to decide whether to take
// one.
struct RunState {
    int lock_fd = -1;
    bool stop_logged = false;
};
RunState g_run;

}  // namespace

void begin_board_run() {
    platform::install_stop_signals();
    if (g_run.lock_fd >= 0) return;
    // A function-local static is initialised once per process, so the exit handler is not
    // registered again when the lock is released and taken anew.
    static const bool cleanup_registered = std::atexit(remove_own_temporaries) == 0;
    (void)cleanup_registered;
    std::string name = kBoardLockName;
    int waits = 0;
    platform::FileError err = platform::FileError::none;
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        g_run.lock_fd = platform::lock_file(name, &err);
        // Only a sharing error is worth waiting for; any other failure would not pass with time
        // and leaves the loop at once.
        if (g_run.lock_fd >= 0 || err != platform::FileError::sharing) break;
        network_delay_line(name, attempt);
        ++waits;
        platform::wait_one_second();
    }
    // The progress line exists only if at least one wait took place.
    if (waits > 0) platform::delete_line();
    if (g_run.lock_fd >= 0) return;
    if (err == platform::FileError::sharing)
        log_fmt(LOG_ERROR, "Another run is using this board (%s is locked) ... exiting.", kBoardLockName);
    else
        log_fmt(LOG_ERROR, "%s: cannot create the board's lock file (%s) ... exiting.", kBoardLockName,
                errno == ENOTSUP ? "not a regular file" : std::strerror(errno ? errno : EIO));
    end_program(1);
}

// The directories come from the settings and must be set before replay_journal runs. read_settings
// also closes cfg, so it must not be used afterwards.
Settings start_board_run(const char* name, ProgramKind kind, int argc, char** argv) {
    clear_open_files();
    std::FILE* cfg = init_program(name, argc, argv);
    begin_board_run();
    Settings s = read_settings(cfg, kind);
    set_board_directories(s.msg_base_path, s.outbound_path, s.mailer_out_path);
    replay_journal();
    return s;
}

void release_board_lock() {
    platform::unlock_file(g_run.lock_fd);
    // Back to -1, or the next begin_board_run would take the old descriptor for a held lock.
    g_run.lock_fd = -1;
}

bool stop_requested() { return platform::stop_signal() != 0; }

void log_stop(const char* what) {
    if (g_run.stop_logged) return;
    g_run.stop_logged = true;
    log_fmt(LOG_ERROR, "%s received: %s", platform::stop_signal_name(), what);
}

void remove_stale_temporaries_in(const std::vector<std::string>& dirs) {
    // A committed run's journal names temporaries that must reach their
    // names: it is completed first, whoever calls.
    if (!journal_directories_known()) set_board_directories_of_any_kind(dirs);
    replay_journal();
    std::vector<std::string> seen;
    for (const std::string& d : dirs) {
        // Upper-casing makes two spellings of a directory, such as out/ and OUT/, count as one, so
        // it is swept once.
        std::string dir = ascii::to_upper(d);
        if (std::find(seen.begin(), seen.end(), dir) != seen.end()) continue;
        seen.push_back(dir);
        for (const platform::FoundFile& f : platform::find_files(dir + "VT*.TMP")) {
            // The wildcard can match more than our own naming scheme, so the name is checked again
            // before anything is removed.
            if (!is_temp_name(f.name)) continue;
            std::string path = dir + f.name;
            if (is_own_temporary(path) || platform::file_is_locked(path)) continue;
            if (platform::remove_file(path))
                log_fmt(LOG_NORMAL, "Removed %s, left by a run that was stopped.", path.c_str());
        }
    }
}

void remove_stale_temporaries(const Settings& s) {
    // The empty string stands for the current directory: the search pattern is then just VT*.TMP.
    remove_stale_temporaries_in({std::string(), s.msg_base_path, s.outbound_path, s.mailer_out_path});
}

void reset_run_state() {
    // Released before g_run is overwritten, which would lose the descriptor.
    release_board_lock();
    g_run = RunState{};
    platform::reset_stop();
}
