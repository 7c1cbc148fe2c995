// Any bytes as a file binkd received, and `VeltoLink in` run on the inbound
// holding it: the reader works on the file's descriptor, as in a round. The
// first byte picks the name: an ARCmail bundle name, a name of its own ending
// in .ZIP, or a plain file name; the rest is the file.
//
// Afterwards the file is where it was with its bytes, or moved whole to
// AttachPath, or set aside whole as .BAD, or it was a bundle and is gone.
// Unpacked (gone, or set aside for holding more than packets), the inbound
// holds its packets: the same bytes as a reading of the archive in memory
// gives for its packet entries. No temporary and no journal stays behind.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/journal.h"
#include "common/state.h"
#include "fuzz/harness.h"
#include "link/link.h"
#include "platform/platform.h"
#include "tests/fixture/state_reset.h"

namespace fs = std::filesystem;

namespace {

using fz::check;

const BundleLimits kLimits{1u << 20, 200};

// The packet entries of the archive as the reader gives them from memory;
// false when it is damaged, holds something else than packets, or passes a
// limit.
bool packets_in(const std::uint8_t* data, std::size_t size, std::vector<fz::Bytes>& out, bool& others) {
    BundleReader r;
    others = false;
    if (!r.open_memory(data, size, kLimits)) return false;
    std::string name;
    bool is_file = false;
    EntryRead got;
    while ((got = r.next(name, is_file)) == EntryRead::entry) {
        if (!is_file) continue;
        if (!is_packet_entry(name)) {
            others = true;
            continue;
        }
        fz::Bytes b;
        if (!r.read_data([&](const std::uint8_t* p, std::size_t n) {
                b.insert(b.end(), p, p + n);
                return true;
            }))
            return false;
        out.push_back(std::move(b));
    }
    return got == EntryRead::end;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fz::quiet_console();
    fz::enter_board("link_in_fuzz.board");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    fz::BoardRun in_board;
    fx::reset_all_state();
    program_name = "VeltoLink";
    // A fixed time, and waits that take none (a file received just now is
    // looked at again at once).
    platform::set_clock({[] { return static_cast<std::time_t>(1797940000); }, [] {}});
    fz::fresh_board({"INBOUND", "ATTACH", "OUTBOUND", "MAILER"});

    const char* const names[] = {"0000abcd.mo0", "RECEIVED.ZIP", "NODELIST.TXT"};
    const std::string name = names[data[0] % 3];
    const std::string path = "INBOUND/" + name;
    const fz::Bytes file(data + 1, data + size);
    fz::write_all(path, file);

    LinkSettings s = fz::link_settings();
    s.bundle_max_bytes = kLimits.max_bytes;
    s.bundle_max_ratio = kLimits.max_ratio;
    LinkRun run(s);
    (void)link_in(run);

    std::vector<fz::Bytes> packets;
    std::vector<std::string> others;
    bool bad = false, moved = false;
    for (const auto& [n, bytes] : fz::board_files()) {
        if (n == path) {
            check(bytes == file);
        } else if (n.rfind("INBOUND/", 0) == 0 && n.size() > 4 && n.compare(n.size() - 4, 4, ".PKT") == 0) {
            packets.push_back(bytes);
        } else if (n == path + ".BAD") {
            check(bytes == file);
            bad = true;
        } else if (n == "ATTACH/" + name) {
            check(bytes == file);
            moved = true;
        } else if (n != "RECEIVED.LDG") {  // the ledger of received files
            others.push_back(n);           // nothing else: no temporary, no journal
        }
    }
    check(others.empty());
    const bool still = fs::exists(path);
    check(still + bad + moved <= 1);
    if (still || moved) {
        check(packets.empty());
        return 0;
    }
    if (!bad && file.empty()) {  // an empty bundle: nothing in it
        check(packets.empty() && name == names[0]);
        return 0;
    }
    // Unpacked (also when set aside for what else it holds): its packets.
    std::vector<fz::Bytes> want;
    bool foreign = false;
    const bool sound = packets_in(file.data(), file.size(), want, foreign);
    if (bad && packets.empty()) return 0;  // damaged
    check(sound && foreign == bad);
    std::sort(want.begin(), want.end());
    std::sort(packets.begin(), packets.end());
    check(packets == want);
    return 0;
}
