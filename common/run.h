// What every run on a board shares: one run per board at a time (a lock
// file held for the whole run), the stop signals, and the removal of the
// temporaries a stopped run left behind.
#pragma once

#include <string>
#include <vector>

#include "common/settings.h"

// The lock file, in the board's directory (the current one, beside VELTO.CFG).
constexpr const char* kBoardLockName = "VELTO.LCK";

// Takes the board lock, waiting up to 30 seconds (one attempt a second, the
// "Network delay" progress line) while another run holds it; then logs
// "Another run is using this board (VELTO.LCK is locked) ... exiting." and
// ends with exit code 1. Also installs the stop signals. A lock held already
// by this process is kept as it is.
void begin_board_run();
void release_board_lock();

// The opening of a VeltoOut or VeltoIn run: the program's start (banner, log,
// VELTO.CFG), the board lock, the settings, then the completion of a
// committed run that was stopped (replay_journal).
[[nodiscard]] Settings start_board_run(const char* name, ProgramKind kind, int argc, char** argv);

// True once SIGTERM, SIGINT or SIGHUP came in: the run ends at its next safe
// point. log_stop logs "<SIGNAL> received: <what>" once.
[[nodiscard]] bool stop_requested();
void log_stop(const char* what);

// The board's own directories (current, MsgBasePath, OutboundPath,
// MailerOutPath; each once) with every temporary of ours there that no
// running process holds; each one removed is logged. Run while holding the
// board lock. A journal of a committed run is completed first
// (replay_journal), as it names temporaries that must not go.
void remove_stale_temporaries(const Settings& s);
void remove_stale_temporaries_in(const std::vector<std::string>& dirs);

void reset_run_state();
