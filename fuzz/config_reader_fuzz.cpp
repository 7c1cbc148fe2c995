// Any bytes as VELTO.CFG: the key reader, the section finder, the line reader
// and the [Areas] table keep to their limits and results without a fault.
// Every buffer handed over is a heap block of exactly its size, so that the
// sanitizer sees a single byte written past it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "common/config.h"
#include "common/log.h"
#include "common/msgbase.h"
#include "common/pointers.h"
#include "common/state.h"
#include "common/stored_msg.h"
#include "common/tracked.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_nocase(const char* a, const char* b) {
    while (*a && *b && lower(*a) == lower(*b)) {
        ++a;
        ++b;
    }
    return *a == *b;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The keys the programs read, at the sizes they read them, and a few sizes
// at the edges: nothing, one byte, and more than a line can hold.
struct KeyAsk {
    const char* key;
    std::size_t size;
};
constexpr KeyAsk kKeys[] = {
    {"LogFile", 100},     {"MsgBasePath", 80}, {"InboundPath", 80}, {"AttachPath", 40},
    {"SysopName", 41},    {"BBSAddress", 100}, {"OriginLine", 50},  {"HUBAddress", 100},
    {"PktPassword", 9},   {"OriginLine", 1},   {"SysopName", 0},    {"OriginLine", 400},
};

void read_key(std::FILE* cfg, const KeyAsk& k) {
    // Size 0 still gets a valid pointer: the reader must not touch it.
    std::unique_ptr<char[]> out(new char[k.size ? k.size : 1]);
    if (k.size == 0) out[0] = 'x';
    int r = get_config_value(cfg, k.key, out.get(), k.size, 0);
    check(r == 0 || r == -1);
    if (k.size == 0) {
        check(out[0] == 'x');
    } else {
        check(std::memchr(out.get(), '\0', k.size) != nullptr);
        if (r != 0) check(out[0] == '\0');
    }
}

void read_lines(std::FILE* cfg, std::size_t input_size) {
    std::rewind(cfg);
    std::unique_ptr<char[]> line(new char[kConfigLineMax + 1]);
    std::size_t lines = 0;
    int r;
    while ((r = read_config_line(cfg, line.get())) >= 0) {
        // Every line takes at least its end byte; one more is the last line.
        check(++lines <= input_size + 1);
        const std::size_t n = std::strlen(line.get());
        check(static_cast<std::size_t>(r) == n && n <= kConfigLineMax);
        check(std::strchr(line.get(), ';') == nullptr);
        check(n == 0 || !blank(line[n - 1]));
    }
}

void check_table(std::FILE* cfg, std::size_t input_size) {
    const int has_section = find_section(cfg, "[Areas]");
    check(has_section == 0 || has_section == 1);
    AreaEntry* table = load_area_table(cfg);
    check((table != nullptr) == (has_section == 1));
    if (!table) {
        sort_area_table(nullptr);
        check(area_index_by_tag(nullptr, "NETMAIL") == -1);
        check(area_number_by_tag(nullptr, "NETMAIL") == 0);
        return;
    }
    std::size_t n = 0;
    while (table[n].number != 0) {
        check(table[n].number >= 1);
        check(std::memchr(table[n].tag, '\0', sizeof table[n].tag) != nullptr);
        check(table[n].tag[0] != '\0' && !blank(table[n].tag[0]));
        ++n;
        check(n <= input_size);
    }

    sort_area_table(table);
    std::size_t m = 0;
    while (table[m].number != 0) {
        if (m > 0) check(table[m - 1].number <= table[m].number);
        ++m;
    }
    check(m == n);

    // The first row of a tag answers for it; rows past the first few are
    // sampled so that a long table stays quick.
    for (std::size_t i = 0; i < n; i = i < 64 ? i + 1 : i * 2) {
        const int at = area_index_by_tag(table, table[i].tag);
        check(at >= 0 && static_cast<std::size_t>(at) <= i);
        check(same_nocase(table[at].tag, table[i].tag));
        check(area_number_by_tag(table, table[i].tag) == table[at].number);
    }
    if (n > 0) check(area_index_by_tag(table, table[n - 1].tag) >= 0);
    check(area_index_by_tag(table, nullptr) == -1);
    const int none = area_index_by_tag(table, "NO.SUCH.AREA.TAG.ANYWHERE.AT.ALL");
    check(none == -1 || same_nocase(table[none].tag, "NO.SUCH.AREA.TAG.ANYWHERE.AT.ALL"));
    free_tracked(table);
}

void reset_all() {
    reset_program_state();
    reset_log_state();
    reset_stored_msg_state();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The console lines go nowhere, and a value of "Ask" reads an empty answer.
    if (!std::freopen("/dev/null", "w", stdout)) return 0;
    if (!std::freopen("/dev/null", "r", stdin)) return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    reset_all();
    // The trace lines run through the same values; with no log file they
    // only reach the console.
    debug_mode = 1;
    std::clearerr(stdin);

    std::vector<char> bytes(data, data + size);
    std::FILE* cfg = size > 0 ? fmemopen(bytes.data(), size, "r") : std::tmpfile();
    if (!cfg) return 0;

    for (const KeyAsk& k : kKeys) read_key(cfg, k);
    // An unknown key, and one that is the start of a known one.
    read_key(cfg, {"NoSuchKey", 30});
    read_key(cfg, {"Log", 30});

    const int found = find_section(cfg, "[Areas:END]");
    check(found == 0 || found == 1);
    read_lines(cfg, size);
    check_table(cfg, size);
    // The reader goes on from wherever the table left the stream.
    read_key(cfg, {"PktPassword", 9});

    std::fclose(cfg);
    reset_all();
    return 0;
}
