// Any bytes as one area's <n>.MES, <n>.TX and <n>.LNK and as POINTERS.IDX,
// opened as the exporter opens them (high pointers, seek, every header read
// and packed with its text and links) and as the importer does (open for
// appending, the links loaded and searched, one message appended and
// linked). Afterwards the appended files must be on their record grids and
// the new message numbered and placed after what was there.
//
// Input: flags (bit 0: the area is NETMAIL), then the lengths of the .MES,
// .TX and .LNK parts as 16-bit little-endian words, the three parts, and the
// rest as POINTERS.IDX (padded to its 4-byte serial).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/le.h"
#include "common/links_in.h"
#include "common/links_out.h"
#include "common/log.h"
#include "common/msgbase.h"
#include "common/pointers.h"
#include "common/state.h"
#include "common/stored_msg.h"
#include "common/tracked.h"
#include "exporter/export.h"
#include "tests/fixture/state_reset.h"

namespace fs = std::filesystem;

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

const char* const kBase = "MBFZ\\MSGBASE\\";

void write_all(const std::string& path, const std::uint8_t* data, std::size_t size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    check(f != nullptr);
    if (size) check(std::fwrite(data, 1, size, f) == size);
    std::fclose(f);
}

// Takes the next part of the input: a length word, then that many bytes (as
// far as there are).
struct Parts {
    const std::uint8_t* p;
    std::size_t n;
    std::size_t len() {
        if (n < 2) {
            n = 0;
            return 0;
        }
        std::size_t l = get_le16(p);
        p += 2;
        n -= 2;
        return l;
    }
};

void export_area(std::int16_t area, const char* tag) {
    Settings s;
    s.bbs_address = NetAddress{2, 250, 6, 0};
    s.hub_address = NetAddress{2, 250, 1, 0};
    s.origin_text = "Fuzz Board (2:250/6)";
    s.mailer_out_path = "MBFZ\\MAILER\\";
    s.msg_base_path = kBase;
    ExportRun run(s);
    HighPointers& hp = run.pointers;
    if (hp.load(area) != PointersLoad::loaded) return;
    MsgArea& msgs = run.msg_area;
    if (msgs.open(kBase, area, "rb") == AreaOpen::opened) {
        const std::uint32_t high = msgs.last_number();
        std::fseek(msgs.text_file(), 0, SEEK_SET);
        const std::uint32_t pointer = hp[area];
        if (pointer != 0xFFFFFFFFu && msgs.seek_msg(pointer + 1) != 0) {
            MessageHeader h;
            for (int i = 0; i < 4096 && msgs.read_message_header(h); ++i) {
                if (!is_exportable(h)) continue;
                if (run.links.open(area, high - pointer, high, pointer) != LinksOpen::opened) break;
                if (pack_message(run, tag, h) == PackResult::no_link_room) break;
            }
        }
    }
    msgs.close();
    run.links.close();
    hp.release();
}

void import_area(std::int16_t area) {
    const std::string tx_name = fs::path("MBFZ/MSGBASE") / (std::to_string(area) + ".TX");
    const std::string mes_name = fs::path("MBFZ/MSGBASE") / (std::to_string(area) + ".MES");
    MsgArea msgs;
    if (msgs.open(kBase, area, "rb+") != AreaOpen::opened) return;
    const std::uint32_t high = msgs.last_number();
    const std::uint64_t tx_before = fs::file_size(tx_name), mes_before = fs::file_size(mes_name);
    if (msgs.begin_append(true) != AppendResult::ok) {
        msgs.close();
        return;
    }
    const std::uint32_t next = msgs.next_text_block();
    // On the grid from here: blocks after whatever was there, whole records.
    check(next == (tx_before + kTextBlockSize - 1) / kTextBlockSize + 1);
    const NetAddress from{2, 250, 1, 0};
    LinksIn links(kBase, kDefaultLinkHistory);
    bool linked = links.open(area, 1) == LinksOpen::opened;
    if (linked) (void)links.find(from, 0x1234ABCD);
    const std::uint8_t text[] = "fuzz";
    const bool ok = msgs.append_text_bytes(text, 4) == AppendResult::ok;
    MessageHeader h;
    h.first_block = h.last_block = next;
    h.msg_number = high + 1;
    h.export_flag = 'N';
    const bool stored = ok && h.msg_number != 0 && msgs.append_message_header(h) == AppendResult::ok &&
                        msgs.flush_appends() == AppendResult::ok;
    msgs.close();
    if (linked && stored) links.add(from, 0x1234ABCD, h.msg_number);
    links.close();  // the window is not written back: only reading is looked at here
    const std::uint64_t tx = fs::file_size(tx_name), mes = fs::file_size(mes_name);
    check(tx % kTextBlockSize == 0 && mes % kMessageHeaderSize == 0);
    if (stored) {
        check(tx == static_cast<std::uint64_t>(next) * kTextBlockSize);
        check(mes == mes_before / kMessageHeaderSize * kMessageHeaderSize + kMessageHeaderSize);
        check(msgs.open(kBase, area, "rb") == AreaOpen::opened && msgs.last_number() == h.msg_number);
        msgs.close();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!std::freopen("/dev/null", "w", stdout)) return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fx::reset_base_state();
    if (size < 1) return 0;
    const bool netmail = data[0] & 1;
    const std::int16_t area = netmail ? 1 : 3;
    const char* tag = netmail ? "NETMAIL" : "ECHO1";

    std::error_code ec;
    fs::remove_all("MBFZ", ec);
    fs::create_directories("MBFZ/MSGBASE");
    fs::create_directories("MBFZ/MAILER");
    Parts in{data + 1, size - 1};
    const char* exts[] = {".MES", ".TX", ".LNK"};
    for (const char* ext : exts) {
        const std::size_t l = std::min(in.len(), in.n);
        write_all((fs::path("MBFZ/MSGBASE") / (std::to_string(area) + ext)).string(), in.p, l);
        in.p += l;
        in.n -= l;
    }
    std::vector<std::uint8_t> pointers(in.p, in.p + in.n);
    if (pointers.size() < 4) pointers.resize(4, 0);  // shorter ends the run, as it must
    write_all(kPointersFileName, pointers.data(), pointers.size());

    program_name = "VeltoOut";
    export_area(area, tag);
    program_name = "VeltoIn";
    import_area(area);
    return 0;
}
