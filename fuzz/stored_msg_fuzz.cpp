// Any bytes as the stored netmail of MailerOutPath (up to three <n>.MSG,
// split at "\xffMSG"), handed to binkd by VeltoLink out: the reader, the route taken from the INTL and TOPT lines, the
// attached files named by the subject, the packet built for each route.
//
// Afterwards: every message is still in MailerOutPath as it was, or it is
// gone or marked sent and its text is in exactly one packet of binkd's
// outbound, and every packed message there came from one of them; packed strings keep to their fields' sizes; every
// flow line names a file that is there, and the spool's files are named by a
// flow line; a flow line holds no control byte, and an attach names only a
// file of AttachPath.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/le.h"
#include "common/packet.h"
#include "common/state.h"
#include "common/stored_msg.h"
#include "fuzz/harness.h"
#include "link/link.h"
#include "platform/platform.h"
#include "tests/fixture/state_reset.h"

namespace fs = std::filesystem;

namespace {

using fz::check;

struct Packed {
    std::string date, to, from, subject, text;
};

// A packet as build_packet writes it: the header, packed messages, the end
// word. False when the bytes are not that.
bool parse_packet(const fz::Bytes& p, std::vector<Packed>& out) {
    if (p.size() < kPacketHeaderSize + 2) return false;
    std::size_t at = kPacketHeaderSize;
    auto str = [&](std::string& s) {
        while (at < p.size() && p[at] != 0) s += static_cast<char>(p[at++]);
        return at++ < p.size();
    };
    while (at + 2 <= p.size()) {
        const std::uint16_t type = get_le16(&p[at]);
        if (type == 0) return at + 2 == p.size();
        if (type != 2 || at + kPackedFixedSize > p.size()) return false;
        at += kPackedFixedSize;
        Packed m;
        if (!str(m.date) || !str(m.to) || !str(m.from) || !str(m.subject) || !str(m.text)) return false;
        out.push_back(m);
    }
    return false;
}

// The text of a stored message as a reader takes it: up to its NUL.
std::string stored_text(const fz::Bytes& b) {
    if (b.size() < kStoredHeaderSize) return {};
    std::string t(b.begin() + kStoredHeaderSize, b.end());
    return t.substr(0, t.find('\0'));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fz::quiet_console();
    fz::enter_board("stored_msg_fuzz.board");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fz::BoardRun in_board;
    fx::reset_all_state();
    program_name = "VeltoLink";
    // A fixed time, and waits that take none.
    platform::set_clock({[] { return static_cast<std::time_t>(1797940000); }, [] {}});
    fz::fresh_board({"OUTBOUND", "MAILER", "ATTACH", "INBOUND", "bso"});
    fz::write_all("ATTACH/FILE.TXT", std::string("a file received for a user"));
    fz::write_all("VELTO.CFG", std::string("the board's own"));

    // The messages, split at the marker.
    const std::string all(reinterpret_cast<const char*>(data), size), mark = "\xffMSG";
    std::vector<fz::Bytes> msgs;
    for (std::size_t at = 0; msgs.size() < 3;) {
        const std::size_t next = all.find(mark, at);
        const std::string part = all.substr(at, next == std::string::npos ? std::string::npos : next - at);
        msgs.emplace_back(part.begin(), part.end());
        if (next == std::string::npos) break;
        at = next + mark.size();
    }
    for (std::size_t i = 0; i < msgs.size(); ++i) fz::write_all("MAILER/" + std::to_string(i + 1) + ".MSG", msgs[i]);

    LinkSettings s = fz::link_settings();
    LinkRun run(s);
    (void)link_out(run);

    // What binkd's outbound holds now.
    std::vector<Packed> packed;
    std::vector<std::string> spool, listed;
    for (const auto& [name, bytes] : fz::board_files()) {
        if (name.rfind("bso", 0) != 0) continue;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".flo") == 0) {
            const std::string t(bytes.begin(), bytes.end());
            for (std::size_t a = 0, b; (b = t.find('\n', a)) != std::string::npos; a = b + 1) {
                std::string line = t.substr(a, b - a);
                check(std::none_of(line.begin(), line.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x20; }));
                const bool spooled = !line.empty() && line[0] == '^';
                const std::string file = spooled ? line.substr(1) : line;
                check(fs::exists(file));
                if (spooled)
                    listed.push_back(fs::weakly_canonical(file).string());
                else
                    check(fs::weakly_canonical(file).parent_path() == fs::weakly_canonical("ATTACH"));
            }
        } else if (name.find("/velto/") != std::string::npos) {
            spool.push_back(fs::weakly_canonical(name).string());
            check(parse_packet(bytes, packed));
        }
    }
    for (const std::string& f : spool) check(std::find(listed.begin(), listed.end(), f) != listed.end());
    for (const Packed& m : packed)
        check(m.date.size() < 20 && m.to.size() < 36 && m.from.size() < 36 && m.subject.size() < 72);

    // Every message sent once or still waiting; every packed message one of them.
    std::map<std::string, int> texts;
    for (const Packed& m : packed) ++texts[m.text];
    for (std::size_t i = 0; i < msgs.size(); ++i) {
        const std::string name = "MAILER/" + std::to_string(i + 1) + ".MSG";
        if (fs::exists(name)) {
            fz::Bytes now = fz::read_all(name);
            check(now.size() == msgs[i].size());
            if (now == msgs[i]) continue;  // waiting (or not for binkd at all)
            // Marked sent: the Sent bit is all that changed.
            check(now.size() >= kStoredHeaderSize && (get_le16(&now[kStoredAttributeAt]) & 0x0008));
            now[kStoredAttributeAt] = msgs[i][kStoredAttributeAt];
            check(now == msgs[i]);
        }
        auto it = texts.find(stored_text(msgs[i]));
        check(it != texts.end());
        if (--it->second == 0) texts.erase(it);
    }
    check(texts.empty());
    return 0;
}
