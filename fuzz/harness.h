// What the fuzz targets share: the check that stops a run, whole-file reads
// and writes, a board directory made afresh for every input, a guard that
// keeps every change the code under test makes inside that directory, and
// the end of a run (end_program) turned into an exception the target sees.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace fz {

// A failed check names its line, then stops the run as a crash.
inline void check(bool ok, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    if (ok) return;
    std::fprintf(stderr, "check failed: %s:%d\n", file, line);
    __builtin_trap();
}

using Bytes = std::vector<std::uint8_t>;

Bytes read_all(const std::string& path);
void write_all(const std::string& path, const std::uint8_t* data, std::size_t size);
inline void write_all(const std::string& path, const Bytes& b) { write_all(path, b.data(), b.size()); }
inline void write_all(const std::string& path, const std::string& s) {
    write_all(path, reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Thrown where the program would end (end_program). A target that catches
// it sets ends_expected; otherwise the end is reported with errno first.
struct ProgramEnded {
    int code;
};
extern bool ends_expected;

// Once, at the start: a directory of the target's own below the current one
// is the board's. While a BoardRun lives it is the current directory (the
// programs keep their state files there); the fuzzer's own files stay out of
// reach.
void enter_board(const std::string& name);
class BoardRun {
public:
    BoardRun();
    ~BoardRun();
    BoardRun(const BoardRun&) = delete;
    BoardRun& operator=(const BoardRun&) = delete;

private:
    std::string back_;
};
// The board emptied, with the sub-directories given. From now on every change
// to a file outside it fails with EACCES (a damaged state file must not reach
// the fuzzing machine's own files) and is counted.
void fresh_board(const std::vector<std::string>& subdirs = {});
// The guard alone, again (a state reset forgets it).
void guard_board();
// Changes refused since fresh_board.
unsigned long changes_outside();
// Every file below the board, relative name -> bytes.
std::vector<std::pair<std::string, Bytes>> board_files();

// stdout to /dev/null (the log lines reach the console), unless
// VELTO_FUZZ_VERBOSE=1.
void quiet_console();

}  // namespace fz

struct AreaEntry;
struct Settings;
struct LinkSettings;

namespace fz {

// The area's files after a run: whole records and blocks only, message
// numbers ascending, every text range inside the text file and after the
// one before it.
void check_area(const std::string& msgbase_dir, int area);

// VeltoIn's settings for a board in the current directory (MSGBASE\,
// INBOUND\, MAILER\, ATTACH\; 2:250/6) with the areas NETMAIL 1, TRASH 2,
// ECHO1 3. free_settings releases the table.
Settings import_settings();
void free_settings(Settings& s);
// VeltoLink's for the same board (hub 2:250/1), binkd's outbound in bso/.
LinkSettings link_settings();

}  // namespace fz
