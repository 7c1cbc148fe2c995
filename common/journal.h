// A run's outputs made visible together: each is written and synced under a
// temporary name (staged); the commit writes a small synced journal naming
// every temporary and its final name, puts it in place (the commit point),
// then moves each file to its name and removes the journal. A run stopped
// before the commit point leaves only temporaries (removed at the next
// start); one stopped after it is completed by the next start of any of the
// programs, before anything else.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

// The journal, in the board's directory (beside VELTO.CFG).
constexpr const char* kJournalName = "VELTO.JNL";

enum class PlaceRule {
    replace,      // over the final name (link files, POINTERS.IDX)
    packet_name,  // never over an existing file: the next packet name (+0x1000) when taken
    msg_name,     // never over an existing file: the next free <n>.MSG when taken
    tail,         // a link file's bytes from an offset on: written there, the file cut behind them
};

// From now on finished outputs wait for journal_commit.
void journal_begin();
[[nodiscard]] bool journal_active();

// Closes f (synced first unless defer_sync: then the file system of its
// directory is synced once, at the commit) and records temp for final_name.
// On failure the temporary is removed and false returned (errno set).
[[nodiscard]] bool journal_stage(std::FILE* f, const std::string& temp, const std::string& final_name, PlaceRule rule,
                   bool defer_sync = false);

// As journal_stage with PlaceRule::tail: at the commit temp's bytes are
// written into final_name from offset `at` on (its first `at` bytes stay as
// they are), the file is cut behind them and synced, and temp goes. Done
// again whole when a stop cut it short.
[[nodiscard]] bool journal_stage_tail(std::FILE* f, const std::string& temp, const std::string& final_name,
                                      std::uint64_t at);

// The commit. False when the journal could not be put in place: nothing was
// made visible, *failed names the file and errno tells why; the staged
// temporaries are still this run's own (end_program removes them). After the
// commit point every staged file reaches its name, now or at the next start.
[[nodiscard]] bool journal_commit(std::string* failed);

// At start, holding the board lock: completes a committed run whose journal
// is still there, with the log line "Completing the run that was stopped
// after <kJournalName> was written." Ends the program (exit code 1) when that
// cannot be done, so nothing else runs on a half-visible state.
// Every entry must move one of our temporaries onto a name of its kind
// beside it, in a directory of the board (set_board_directories): any other
// ends the program with a line naming the entry, and nothing is touched.
void replay_journal();
// The board's directories a journal may name: link files in MsgBasePath,
// packets in OutboundPath, stored messages in MailerOutPath, the pointers in
// the board's own. ..._of_any_kind: every name of ours in any of dirs (the
// board's own among them).
void set_board_directories(const std::string& msg_base, const std::string& outbound, const std::string& mailer_out);
void set_board_directories_of_any_kind(const std::vector<std::string>& dirs);
[[nodiscard]] bool journal_directories_known();

// A file of the run's state that cannot be written: logs "Cannot save <file>
// (<system's error text>); nothing was sent." and ends the run (exit code 1;
// the staged temporaries go with it).
[[noreturn]] void not_saved(const std::string& file);
// The same line, without ending the run (the caller ends it).
void log_not_saved(const std::string& file);

void reset_journal_state();

// Gives temp a name of its own without replacing a file: *name, or when that
// is taken the names next gives in turn (an empty one: none left, errno
// EEXIST). A temp linked there by a run that was stopped only loses its
// temporary name. *name is where it went.
[[nodiscard]] bool link_to_free_name(const std::string& temp, std::string* name,
                                     const std::function<std::string(const std::string&)>& next, bool sync_dir);

// A journal file of the board directory (this one's and the other programs'
// own), whatever its records.
// Puts text under name: written and synced under a temporary name, renamed
// over it, the directory synced. false when that cannot be done (errno set;
// nothing left behind).
[[nodiscard]] bool write_journal_text(const std::string& name, const std::string& text);
// The whole text of the journal; false when there is none. One that is there
// but cannot be read ends the run (exit code 1) with "<name> exists but cannot
// be read (<system's error text>) ... exiting.": going on as if there were none
// would do the stopped run's work a second time, or lose it.
[[nodiscard]] bool read_journal_text(const std::string& name, std::string* text);
