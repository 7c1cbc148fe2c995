/*
 * Gives each fuzz input an emptied directory to run in and the means to judge what the run left
 * there. A target calls enter_board once, then for each input holds a BoardRun and calls
 * fresh_board, which empties the directory, zeroes the refusal counter and installs the I/O guard.
 * The root path set by enter_board is shared by the guard, the emptying and the listing. If the
 * code under test ends the program, the wrapped end_program throws ProgramEnded instead.
 */
#include "fuzz/harness.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "common/msgbase.h"
#include "common/settings.h"
#include "common/tracked.h"
#include "link/link.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace fz {

namespace {

std::string g_root;  // the board, absolute, with a trailing '/'
unsigned long g_outside = 0;

bool inside(const char* name) {
    if (!name || !*name) return true;  // a descriptor of unknown name: one of ours
    std::error_code ec;
    // A relative name is resolved against the current directory, and ".." is folded by text alone.
    // The added slash lets the root itself match and keeps out a sibling: with root /w/b/, the
    // name /w/b becomes /w/b/ and passes, while /w/b2 becomes /w/b2/ and fails.
    const std::string p = fs::absolute(name, ec).lexically_normal().string() + "/";
    return !ec && p.compare(0, g_root.size(), g_root) == 0;
}

int guard(platform::IoOp, unsigned long, const char* name) {
    if (inside(name)) return 0;
    ++g_outside;
    return EACCES;
}

}  // namespace

// A file that cannot be opened reads as empty, so a caller that must tell the two apart has to
// test for existence itself.
Bytes read_all(const std::string& path) {
    Bytes b;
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
    // Buffered bytes may reach the file only at the close, so a failed write can first show here.
    check(std::fclose(f) == 0);
}

void enter_board(const std::string& name) {
    std::error_code ec;
    fs::create_directories(name, ec);
    // Made absolute now, because BoardRun later changes the current directory.
    g_root = fs::absolute(name).lexically_normal().string();
    if (g_root.back() != '/') g_root += '/';
}

BoardRun::BoardRun() : back_(fs::current_path().string()) {
    std::error_code ec;
    fs::current_path(g_root, ec);
    check(!ec);
}

BoardRun::~BoardRun() {
    std::error_code ec;
    fs::current_path(back_, ec);
}

void fresh_board(const std::vector<std::string>& subdirs) {
    check(!g_root.empty());
    std::error_code ec;
    // Only the contents go; the root stays, as it may be the current directory of a live BoardRun.
    for (const auto& e : fs::directory_iterator(g_root, ec)) fs::remove_all(e.path(), ec);
    for (const std::string& d : subdirs) fs::create_directories(g_root + d);
    g_outside = 0;
    guard_board();
}

void guard_board() {
    platform::reset_io_faults();
    platform::set_io_hooks(platform::IoHooks{&guard});
}

unsigned long changes_outside() { return g_outside; }

std::vector<std::pair<std::string, Bytes>> board_files() {
    std::vector<std::pair<std::string, Bytes>> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(g_root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file(ec))
            out.emplace_back(it->path().lexically_relative(g_root).string(), read_all(it->path().string()));
    // Directory order is unspecified; sorting makes the result the same for equal boards.
    std::sort(out.begin(), out.end());
    return out;
}

bool ends_expected = false;

void quiet_console() {
    // VELTO_FUZZ_VERBOSE=1 keeps the log lines, to follow one input.
    if (const char* v = std::getenv("VELTO_FUZZ_VERBOSE"); v && v[0] == '1') return;
    if (!std::freopen("/dev/null", "w", stdout)) return;
}

void check_area(const std::string& msgbase_dir, int area) {
    const std::string base = msgbase_dir + "/" + std::to_string(area);
    const Bytes mes = read_all(base + ".MES");
    std::error_code ec;
    const std::uint64_t tx = fs::file_size(base + ".TX", ec);
    check(!ec);
    check(mes.size() % kMessageHeaderSize == 0 && tx % kTextBlockSize == 0);
    std::uint32_t prev_number = 0;
    std::uint64_t prev_last = 0;
    for (std::size_t off = 0; off < mes.size(); off += kMessageHeaderSize) {
        const MessageHeader h = decode_message_header(
            std::span<const std::uint8_t, kMessageHeaderSize>(mes.data() + off, kMessageHeaderSize));
        // Starting from 0, the strict comparison refuses message number 0 as well as duplicates.
        check(h.msg_number > prev_number);
        prev_number = h.msg_number;
        // Texts follow one another; a message without text has last = first - 1.
        check(h.first_block > prev_last && h.last_block + 1 >= h.first_block);
        check(h.last_block <= tx / kTextBlockSize);
        check(h.from_len <= 40 && h.to_len <= 40 && h.subject_len <= 50);
        // Example: texts in blocks 1 to 3 leave 3 here; a textless message then has first 4 and
        // last 3, so the next text may still start at 4.
        prev_last = h.last_block;
    }
}

Settings import_settings() {
    Settings s;
    s.msg_base_path = "MSGBASE\\";
    s.inbound_path = "INBOUND\\";
    s.mailer_out_path = "MAILER\\";
    s.attach_path = "ATTACH\\";
    s.sysop_name = "Joe Sysop";
    s.bbs_address = NetAddress{2, 250, 6, 0};
    s.areas = static_cast<AreaEntry*>(alloc_tracked(4 * sizeof(AreaEntry)));
    const char* tags[] = {"NETMAIL", "TRASH", "ECHO1"};
    for (int i = 0; i < 3; ++i) {
        std::snprintf(s.areas[i].tag, sizeof s.areas[i].tag, "%s", tags[i]);
        s.areas[i].number = static_cast<std::int16_t>(i + 1);
    }
    return s;
}

void free_settings(Settings& s) {
    free_tracked(s.areas);
    s.areas = nullptr;
}

LinkSettings link_settings() {
    LinkSettings s;
    s.inbound_path = "INBOUND\\";
    s.outbound_path = "OUTBOUND\\";
    s.mailer_out_path = "MAILER\\";
    s.attach_path = "ATTACH\\";
    s.bbs_address = {2, 250, 6, 0};
    s.hub_address = {2, 250, 1, 0};
    s.binkd_outbound = "bso";
    s.binkd_zone = 2;
    return s;
}

}  // namespace fz

// The link step of every target routes end_program here (--wrap): the run's
// own temporaries go as they would, then the target gets the exit code.
extern "C" [[noreturn]] void __wrap__Z11end_programi(int code) {
    // For the report of a target that does not expect the end: why it came.
    if (!fz::ends_expected) std::fprintf(stderr, "end_program(%d), errno %d (%s)\n", code, errno, std::strerror(errno));
    // Cleanup and flushing come before the throw, since a target may inspect the board as soon as
    // it catches.
    remove_own_temporaries();
    std::fflush(nullptr);
    throw fz::ProgramEnded{code};
}
