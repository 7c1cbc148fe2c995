// A packet's progress file (<packet>.VIP) as a stopped or crashed VeltoIn
// may leave it, then the start of a run (its recovery) and the import of the
// packet it belongs to. The records carry check sums no mutation finds, so
// the input is a little program that writes them: each step an operation
// byte and its arguments, the records framed and summed as the importer
// frames them, then a tear (bytes cut off, a stray byte).
//
// The board: NETMAIL 1, TRASH 2, ECHO1 3, a seed message each; steps may add
// messages to an area's files as an import stopped midway leaves them. The
// packet: three echomail messages for ECHO1, a netmail for the board and one
// for elsewhere (handed to the mailer). MAILER holds two netmail
// temporaries, the first also under a .MSG name.
//
// A start that refuses the progress file changed nothing. Afterwards, and
// after the next run where this one kept the packet: the areas sound, the
// packet deleted (with its progress file), kept whole or set aside whole; a
// progress file written to is whole records to its end.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/le.h"
#include "common/settings.h"
#include "common/stored_msg.h"
#include "fuzz/harness.h"
#include "importer/importer.h"
#include "importer/progress.h"
#include "kit/msgbase_fixture.h"
#include "kit/packet_builder.h"
#include "platform/platform.h"
#include "tests/fixture/state_reset.h"

namespace fs = std::filesystem;

namespace {

using fz::check;

struct Input {
    const std::uint8_t* p;
    std::size_t n;
    bool more() const { return n > 0; }
    std::uint8_t byte() {
        if (n == 0) return 0;
        --n;
        return *p++;
    }
};

struct Writer {
    fz::Bytes b;
    void u16(std::uint16_t v) { fx::put16(b, v); }
    void u32(std::uint32_t v) { fx::put32(b, v); }
    void u64(std::uint64_t v) {
        u32(static_cast<std::uint32_t>(v));
        u32(static_cast<std::uint32_t>(v >> 32));
    }
};

// Type, payload length, payload, the low 32 bits of the check sum.
void put_record(fz::Bytes& file, std::uint8_t type, const fz::Bytes& payload) {
    fz::Bytes r{type};
    fx::put32(r, static_cast<std::uint32_t>(payload.size()));
    r.insert(r.end(), payload.begin(), payload.end());
    fx::put32(r, static_cast<std::uint32_t>(progress::check_sum(r.data(), r.size())));
    file.insert(file.end(), r.begin(), r.end());
}

const char* const kMsgBase = "MSGBASE";
const char* const kPacket = "INBOUND/0000ABCD.PKT";
const char* const kTemps[] = {"MAILER\\VT00000001.TMP", "MAILER\\VT00000002.TMP", "MAILER\\VT00000003.TMP"};

struct Board {
    fz::Bytes packet;
    std::vector<std::uint64_t> offsets;  // of the packet's messages
    std::size_t added[4] = {};           // messages added to an area by the steps
};

Board make_board() {
    Board b;
    for (int n = 1; n <= 3; ++n)
        fx::write_area(kMsgBase, n, {fx::imported_message("Seed", "All", "Seed " + std::to_string(n), {"seed"})});
    fx::Packet p("2:250/1", "2:250/6");
    std::vector<const fx::Message*> msgs;
    for (int i = 0; i < 3; ++i)
        msgs.push_back(&p.add_echo("ECHO1", "2:250/1 0000100" + std::to_string(i), {"Echo " + std::to_string(i)})
                            .subj("M" + std::to_string(i)));
    msgs.push_back(&p.add_netmail("2:250/1", "2:250/6", {"For the sysop"}).to_name("Joe Sysop").subj("N0"));
    msgs.push_back(&p.add_netmail("2:250/1", "1:1/1", {"\x01INTL 1:1/1 2:250/1", "Transit"}).subj("N1"));
    b.packet = p.bytes();
    std::uint64_t at = kPacketHeaderSize;
    for (const fx::Message* m : msgs) {
        b.offsets.push_back(at);
        at += m->bytes().size();
    }
    fz::write_all(kPacket, b.packet);
    // A stored message under two temporary names, the first also handed over.
    fz::Bytes stored(kStoredHeaderSize, 0);
    const std::string text = "\x01INTL 1:1/1 2:250/6\rTransit\r";
    stored.insert(stored.end(), text.begin(), text.end());
    stored.push_back(0);
    fz::write_all("MAILER/VT00000001.TMP", stored);
    fz::write_all("MAILER/1.MSG", stored);
    stored[0] = 'x';
    fz::write_all("MAILER/VT00000002.TMP", stored);
    return b;
}

// A message as an import stopped midway leaves it at the end of the area's
// files: its text block, then its header.
fz::Bytes add_message(int area, std::uint32_t number) {
    const std::string base = std::string(kMsgBase) + "/" + std::to_string(area);
    fz::Bytes tx = fz::read_all(base + ".TX"), mes = fz::read_all(base + ".MES");
    const auto block = static_cast<std::uint32_t>(tx.size() / kTextBlockSize + 1);
    fx::BaseMessage m = fx::imported_message("Hub", "All", "Added", {"added"});
    m.number = number;
    TextBlock t = fx::make_block("added");
    std::uint8_t raw[kTextBlockSize];
    encode_text_block(t, std::span<std::uint8_t, kTextBlockSize>(raw));
    tx.resize((block - 1) * kTextBlockSize);
    tx.insert(tx.end(), raw, raw + kTextBlockSize);
    std::uint8_t h[kMessageHeaderSize];
    encode_message_header(fx::make_header(m, block, block), std::span<std::uint8_t, kMessageHeaderSize>(h));
    mes.insert(mes.end(), h, h + kMessageHeaderSize);
    fz::write_all(base + ".TX", tx);
    fz::write_all(base + ".MES", mes);
    return fz::Bytes(h, h + kMessageHeaderSize);
}

// True when the file is whole records to its end.
bool sound_to_end(const fz::Bytes& f) {
    std::size_t at = 0;
    while (at + 9 <= f.size()) {
        const std::uint32_t len = get_le32(&f[at + 1]);
        if (len > f.size() - at - 9) return false;
        if (static_cast<std::uint32_t>(progress::check_sum(&f[at], 5 + len)) != get_le32(&f[at + 5 + len]))
            return false;
        at += 9 + len;
    }
    return at == f.size();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fz::quiet_console();
    fz::enter_board("progress_fuzz.board");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fz::BoardRun in_board;
    fx::reset_all_state();
    program_name = "VeltoIn";
    fz::fresh_board({"MSGBASE", "INBOUND", "MAILER", "ATTACH"});
    Board board = make_board();
    const std::size_t ident_len = std::min<std::size_t>(board.packet.size(), 4096);

    // Headers added per area (their bytes, for the sums of the records).
    std::vector<fz::Bytes> headers[4];
    fz::Bytes vip;
    Input input{data, size};
    int steps = 0;
    while (input.more() && ++steps < 64) {
        const std::uint8_t op = input.byte();
        const std::uint8_t a = input.byte();
        const auto area = static_cast<std::int16_t>(1 + a % 3);
        const std::uint64_t off = board.offsets[(a >> 2) % board.offsets.size()];
        Writer w;
        switch (op % 12) {
            case 0: {  // the packet's identity; a high argument spoils it
                w.u64(a & 0x80 ? ident_len + 1 : ident_len);
                w.u64(progress::check_sum(board.packet.data(), ident_len) ^ (a & 0x40));
                const std::string name = "INBOUND\\0000ABCD.PKT";  // as the importer names it
                w.b.insert(w.b.end(), name.begin(), name.end());
                put_record(vip, 1, w.b);
                break;
            }
            case 1: {  // area begun at what its files hold now
                const std::string base = std::string(kMsgBase) + "/" + std::to_string(area);
                w.u16(static_cast<std::uint16_t>(area));
                w.u64(fs::file_size(base + ".MES"));
                w.u64(fs::file_size(base + ".TX"));
                w.u32(1);
                put_record(vip, 2, w.b);
                headers[area].clear();
                break;
            }
            case 2: {  // a message appended to the area's files
                if (board.added[area] >= 8) break;
                const auto number = static_cast<std::uint32_t>(2 + board.added[area]++);
                headers[area].push_back(add_message(area, number));
                break;
            }
            case 3: {  // a piece of header entries: the headers added since the begin
                const std::uint8_t flags = input.byte();
                w.u16(static_cast<std::uint16_t>(area));
                w.u64(0);
                w.u32(static_cast<std::uint32_t>(headers[area].size()));
                for (std::size_t i = 0; i < headers[area].size(); ++i) {
                    w.u64(board.offsets[((flags & 3) + i) % board.offsets.size()]);
                    w.u32(static_cast<std::uint32_t>(2 + i));
                    w.u16(2), w.u16(250), w.u16(1), w.u16(0);
                    w.u32(flags & 4 ? 0 : static_cast<std::uint32_t>(0x1000 + i));
                    const fz::Bytes& h = headers[area][i];
                    w.u64(progress::check_sum(h.data(), h.size()) ^ (flags & 8 ? 1 : 0));
                }
                put_record(vip, 4, w.b);
                break;
            }
            case 4:  // area done
                w.u16(static_cast<std::uint16_t>(area));
                w.u32(input.byte());
                w.u32(1);
                put_record(vip, 5, w.b);
                break;
            case 5:  // links saved
                w.u16(static_cast<std::uint16_t>(area));
                put_record(vip, 6, w.b);
                break;
            case 6: {  // netmail about to be handed over from one of the temporaries
                const std::uint8_t how = input.byte();
                const std::string t = kTemps[how % 3];
                w.u64(off);
                if (how & 0x10) {  // the older record: the name alone
                    w.b.insert(w.b.end(), t.begin(), t.end());
                    put_record(vip, 7, w.b);
                    break;
                }
                // The length and digest of the file's bytes (a high bit spoils them).
                fz::Bytes bytes = fz::read_all(platform::host_path(t, false));
                w.u64(bytes.size());
                w.u64(stored_digest(bytes.data(), bytes.size()) ^ (how & 0x20 ? 1 : 0));
                w.b.insert(w.b.end(), t.begin(), t.end());
                put_record(vip, 11, w.b);
                break;
            }
            case 7:
            case 8:  // netmail done, cancelled
                w.u64(off);
                put_record(vip, op % 12 == 7 ? 8 : 9, w.b);
                break;
            case 9:  // settled
                w.u16(static_cast<std::uint16_t>(area));
                w.u32(input.byte());
                put_record(vip, 10, w.b);
                break;
            case 10: {  // any record: its type, then a length and that many bytes
                const std::uint8_t type = input.byte();
                for (std::size_t k = input.byte(); k > 0 && input.more(); --k) w.b.push_back(input.byte());
                put_record(vip, type, w.b);
                break;
            }
            case 11: {  // the tear: bytes cut off the end, or a stray byte
                const std::size_t cut = a & 0x7F;
                if (a & 0x80)
                    vip.push_back(input.byte());
                else
                    vip.resize(vip.size() > cut ? vip.size() - cut : 0);
                break;
            }
        }
    }
    fz::write_all("0000ABCD.VIP", vip);

    // This run, and the next one when it kept the packet: that one starts
    // from the records this one wrote.
    for (int run = 0; run < 2; ++run) {
        const fz::Bytes before = fz::read_all("0000ABCD.VIP");
        bool ended = false;
        Settings s = fz::import_settings();
        fz::Bytes settled;
        {
            ImportRun r(s);
            // A progress file that names what is not the board's own ends
            // the start, before anything is changed.
            const auto board_before = fz::board_files();
            try {
                fz::ends_expected = true;
                r.progress.recover(r.links);
                fz::ends_expected = false;
            } catch (const fz::ProgramEnded& e) {
                fz::ends_expected = false;
                check(e.code == 1 && fz::board_files() == board_before);
                ended = true;
            }
            if (!ended) {
                // A record is never written behind unsound bytes, where no
                // reading finds it: a file that was written to is whole records.
                settled = fz::read_all("0000ABCD.VIP");
                check(settled == before || settled.empty() || sound_to_end(settled));
                import_packets(r);
            }
        }
        fz::free_settings(s);
        if (ended) return 0;
        const fz::Bytes after = fz::read_all("0000ABCD.VIP");
        check(after == settled || after.empty() || sound_to_end(after));

        for (int n = 1; n <= 3; ++n) fz::check_area(kMsgBase, n);
        const bool kept = fs::exists(kPacket), bad = fs::exists(std::string(kPacket) + ".BAD");
        check(!(kept && bad));
        if (kept) check(fz::read_all(kPacket) == board.packet);
        if (bad) check(fz::read_all(std::string(kPacket) + ".BAD") == board.packet);
        // A packet that went took its progress file with it.
        if (!kept) check(!fs::exists("0000ABCD.VIP"));
        if (!kept) break;
        fx::reset_all_state();
        program_name = "VeltoIn";
        fz::guard_board();
    }
    return 0;
}
