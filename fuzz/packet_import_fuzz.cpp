// Any bytes after a packet header addressed to the board, as one inbound
// packet of a small board (NETMAIL 1, TRASH 2, ECHO1 3, one message each),
// imported by the importer's whole packet walk. Afterwards the message base
// must still be sound: whole records and blocks only, ascending message
// numbers, every text range inside its text file and after the seed, and the
// packet deleted, kept or set aside as <name>.BAD, never lost otherwise.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/le.h"
#include "common/links.h"
#include "common/log.h"
#include "common/msgbase.h"
#include "common/pointers.h"
#include "common/run.h"
#include "common/settings.h"
#include "common/state.h"
#include "common/stored_msg.h"
#include "common/tracked.h"
#include "importer/importer.h"
#include "platform/platform.h"
#include "tests/fixture/state_reset.h"

namespace fs = std::filesystem;

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

const char* const kBoard = "IMPFZ";

std::vector<std::uint8_t> read_all(const std::string& path) {
    std::vector<std::uint8_t> b;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        std::uint8_t buf[65536];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) b.insert(b.end(), buf, buf + n);
        std::fclose(f);
    }
    return b;
}

void write_all(const std::string& path, const std::uint8_t* data, std::size_t size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    check(f != nullptr);
    if (size) check(std::fwrite(data, 1, size, f) == size);
    std::fclose(f);
}

// One seed message: its header and a one-line text block.
void seed_area(int n) {
    MessageHeader h;
    h.from_len = 4;
    std::memcpy(h.from_name.data(), "Seed", 4);
    h.date_len = h.time_len = 8;
    std::memcpy(h.date.data(), "07-10-94", 8);
    std::memcpy(h.time.data(), "19:08:39", 8);
    h.first_block = h.last_block = 1;
    h.export_flag = 'N';
    h.msg_number = 1;
    std::uint8_t mes[kMessageHeaderSize], tx[kTextBlockSize] = {4, 's', 'e', 'e', 'd'};
    encode_message_header(h, std::span<std::uint8_t, kMessageHeaderSize>(mes));
    const std::string base = std::string(kBoard) + "/MSGBASE/" + std::to_string(n);
    write_all(base + ".MES", mes, sizeof mes);
    write_all(base + ".TX", tx, sizeof tx);
}

AreaEntry* make_table() {
    auto* t = static_cast<AreaEntry*>(alloc_tracked(4 * sizeof(AreaEntry)));
    const char* tags[] = {"NETMAIL", "TRASH", "ECHO1"};
    for (int i = 0; i < 3; ++i) {
        std::snprintf(t[i].tag, sizeof t[i].tag, "%s", tags[i]);
        t[i].number = static_cast<std::int16_t>(i + 1);
    }
    return t;
}

// The area after the import: sound records, the seed first and untouched.
void check_area(int n) {
    const std::string base = std::string(kBoard) + "/MSGBASE/" + std::to_string(n);
    const std::vector<std::uint8_t> mes = read_all(base + ".MES");
    const std::uint64_t tx = fs::file_size(base + ".TX");
    check(mes.size() % kMessageHeaderSize == 0 && mes.size() >= kMessageHeaderSize);
    check(tx % kTextBlockSize == 0);
    std::uint32_t prev_number = 0;
    std::uint64_t prev_last = 0;
    for (std::size_t off = 0; off < mes.size(); off += kMessageHeaderSize) {
        const MessageHeader h = decode_message_header(
            std::span<const std::uint8_t, kMessageHeaderSize>(mes.data() + off, kMessageHeaderSize));
        check(h.msg_number > prev_number);
        prev_number = h.msg_number;
        // Texts follow one another; a message without text has last = first - 1.
        check(h.first_block > prev_last && h.last_block + 1 >= h.first_block);
        check(h.last_block <= tx / kTextBlockSize);
        check(h.from_len <= 40 && h.to_len <= 40 && h.subject_len <= 50);
        prev_last = h.last_block;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The log lines go to the console; keep the fuzzer's output readable.
    if (!std::freopen("/dev/null", "w", stdout)) return 0;
    program_name = "VeltoIn";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fx::reset_base_state();
    reset_importer_state();
    program_name = "VeltoIn";

    std::error_code ec;
    fs::remove_all(kBoard, ec);
    fs::remove("POINTERS.IDX", ec);  // each input starts from the same board
    for (const char* d : {"", "/MSGBASE", "/INBOUND", "/MAILER", "/ATTACH"}) fs::create_directories(std::string(kBoard) + d);
    for (int n = 1; n <= 3; ++n) seed_area(n);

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
    const std::string pkt_path = std::string(kBoard) + "/INBOUND/00000001.PKT";
    write_all(pkt_path, pkt.data(), pkt.size());

    Settings s;
    s.msg_base_path = std::string(kBoard) + "\\MSGBASE\\";
    s.inbound_path = std::string(kBoard) + "\\INBOUND\\";
    s.mailer_out_path = std::string(kBoard) + "\\MAILER\\";
    s.attach_path = "ATTACH\\";
    s.sysop_name = "Joe Sysop";
    s.bbs_address = NetAddress{2, 250, 6, 0};
    s.areas = make_table();

    import_packets(s);
    free_tracked(s.areas);

    for (int n = 1; n <= 3; ++n) check_area(n);
    // Deleted, kept whole, or set aside whole: never cut or changed.
    const bool kept = fs::exists(pkt_path), bad = fs::exists(pkt_path + ".BAD");
    check(!(kept && bad));
    if (kept) check(read_all(pkt_path) == pkt);
    if (bad) check(read_all(pkt_path + ".BAD") == pkt);
    // Stored netmail files are whole: a header and a text ending in its NUL.
    for (const auto& e : fs::directory_iterator(std::string(kBoard) + "/MAILER")) {
        const std::vector<std::uint8_t> m = read_all(e.path().string());
        check(m.size() > kStoredHeaderSize && m.back() == 0);
    }
    return 0;
}
