// Any bytes as VELTO.JNL, replayed at the start of a run of a board whose
// directories are MSGBASE, OUTBOUND and MAILER. The board holds a few staged
// temporaries (its own directory's, MSGBASE's, OUTBOUND's, MAILER's) and
// files under the names a journal gives them.
//
// A replay that ends the run leaves the journal as it was, for the next
// start; one that returns has removed it. Either way every temporary's bytes
// are still on the board, under some name.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/journal.h"
#include "common/state.h"
#include "fuzz/harness.h"
#include "tests/fixture/state_reset.h"

namespace fs = std::filesystem;

namespace {

using fz::check;

struct Staged {
    const char* name;
    const char* text;
};
constexpr Staged kStaged[] = {
    {"VT0000000A.TMP", "pointers"},
    {"MSGBASE/VT0000000B.TMP", "links"},
    {"OUTBOUND/VT0000000C.TMP", "packet"},
    {"MAILER/VT0000000D.TMP", "netmail"},
};
constexpr Staged kFinals[] = {
    {"POINTERS.IDX", "old pointers"},
    {"MSGBASE/3.LNK", "old links"},
    {"OUTBOUND/0000ABCD.PKT", "an earlier packet"},
    {"MAILER/1.MSG", "an earlier netmail"},
};

bool holds(const std::vector<std::pair<std::string, fz::Bytes>>& files, const std::string& text) {
    const fz::Bytes want(text.begin(), text.end());
    return std::any_of(files.begin(), files.end(), [&](const auto& f) { return f.second == want; });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fz::quiet_console();
    fz::enter_board("journal_fuzz.board");
    fz::ends_expected = true;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fz::BoardRun in_board;
    fx::reset_all_state();
    program_name = "VeltoOut";
    fz::fresh_board({"MSGBASE", "OUTBOUND", "MAILER"});
    for (const Staged& s : kStaged) fz::write_all(s.name, s.text);
    for (const Staged& s : kFinals) fz::write_all(s.name, s.text);
    fz::write_all(kJournalName, data, size);

    set_board_directories("MSGBASE\\", "OUTBOUND\\", "MAILER\\");
    bool ended = false;
    try {
        replay_journal();
    } catch (const fz::ProgramEnded& e) {
        check(e.code == 1);
        ended = true;
    }
    const auto after = fz::board_files();
    for (const Staged& s : kStaged) check(holds(after, s.text));
    if (ended)
        check(fz::read_all(kJournalName) == fz::Bytes(data, data + size));
    else
        check(!fs::exists(kJournalName));
    // A journal names files of the board's directories only.
    check(fz::changes_outside() == 0);
    return 0;
}
