// Any bytes after a packet header addressed to the board, as one inbound
// packet of a small board (NETMAIL 1, TRASH 2, ECHO1 3, one message each),
// imported by the importer's whole packet walk. Afterwards the message base
// must still be sound: whole records and blocks only, ascending message
// numbers, every text range inside its text file and after the one before,
// and the packet deleted, kept or set aside as <name>.BAD, never lost
// otherwise. The seeds hold packets of many messages and long lines.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/le.h"
#include "common/settings.h"
#include "common/state.h"
#include "common/stored_msg.h"
#include "fuzz/harness.h"
#include "importer/importer.h"
#include "kit/msgbase_fixture.h"
#include "tests/fixture/state_reset.h"

namespace fs = std::filesystem;

namespace {

using fz::check;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fz::quiet_console();
    fz::enter_board("packet_import_fuzz.board");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fz::BoardRun in_board;
    fx::reset_all_state();
    program_name = "VeltoIn";
    fz::fresh_board({"MSGBASE", "INBOUND", "MAILER", "ATTACH"});
    for (int n = 1; n <= 3; ++n) fx::write_area("MSGBASE", n, {fx::imported_message("Seed", "All", "Seed", {"seed"})});

    // A header from the hub 2:250/1 to the board 2:250/6, then the input.
    std::vector<std::uint8_t> pkt(kPacketHeaderSize, 0);
    put_le16(pkt.data() + 0, 1);
    put_le16(pkt.data() + 2, 6);
    put_le16(pkt.data() + 18, 2);
    put_le16(pkt.data() + 20, 250);
    put_le16(pkt.data() + 22, 250);
    put_le16(pkt.data() + 46, 2);
    put_le16(pkt.data() + 48, 2);
    pkt.insert(pkt.end(), data, data + size);
    const std::string pkt_path = "INBOUND/00000001.PKT";
    fz::write_all(pkt_path, pkt);

    Settings s = fz::import_settings();
    {
        ImportRun run(s);
        import_packets(run);
    }
    fz::free_settings(s);

    for (int n = 1; n <= 3; ++n) fz::check_area("MSGBASE", n);
    // Deleted, kept whole, or set aside whole: never cut or changed.
    const bool kept = fs::exists(pkt_path), bad = fs::exists(pkt_path + ".BAD");
    check(!(kept && bad));
    if (kept) check(fz::read_all(pkt_path) == pkt);
    if (bad) check(fz::read_all(pkt_path + ".BAD") == pkt);
    // Stored netmail files are whole: a header and a text ending in its NUL.
    for (const auto& e : fs::directory_iterator("MAILER")) {
        const fz::Bytes m = fz::read_all(e.path().string());
        check(m.size() > kStoredHeaderSize && m.back() == 0);
    }
    return 0;
}
