// Any bytes as an area's <n>.MID (the MSGID texts messages arrived with),
// beside a link file of eight records: the exporter's lookup of each
// message's text, then the importer's append of two more.
//
// The lookup never gives a text whose serial is not the record's, nor one
// with a line end or a NUL (the REPLY line and the packed text would end
// there). Where the file is what this system writes (whole lines in
// ascending numbers), the lookup gives exactly the last text of the
// message's number, as a reading from the start finds it. The append keeps
// every whole line before it, writes over a torn last one only, and the two
// texts appended are found again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/links_in.h"
#include "common/links_out.h"
#include "common/state.h"
#include "fuzz/harness.h"
#include "kit/msgbase_fixture.h"
#include "tests/fixture/state_reset.h"

namespace {

using fz::check;

const char* const kBase = "MSGBASE\\";
constexpr std::uint32_t kRecords = 8;
const NetAddress kFrom{2, 250, 1, 0};

std::uint32_t serial_of(std::uint32_t n) { return 0x1000 + n; }

// The text a reading from the start gives for message n and the serial.
struct Line {
    std::uint32_t number;
    std::string text;
};

std::vector<Line> whole_lines(const fz::Bytes& file, std::size_t& end_of_whole) {
    std::vector<Line> out;
    std::size_t at = 0;
    end_of_whole = 0;
    for (std::size_t i = 0; i < file.size(); ++i) {
        if (file[i] != '\n') continue;
        std::string l(file.begin() + static_cast<long>(at), file.begin() + static_cast<long>(i));
        if (!l.empty() && l.back() == '\r') l.pop_back();
        std::size_t k = 0;
        std::uint64_t v = 0;
        while (k < l.size() && l[k] >= '0' && l[k] <= '9')
            v = std::min<std::uint64_t>(v * 10 + (l[k++] - '0'), 0xFFFFFFFFull);
        const bool entry = k > 0 && k < l.size() && l[k] == ' ' && v != 0;  // no message 0
        out.push_back({entry ? static_cast<std::uint32_t>(v) : 0, entry ? l.substr(k + 1) : std::string()});
        at = end_of_whole = i + 1;
    }
    return out;
}

bool ascending(const std::vector<Line>& lines) {
    for (std::size_t i = 1; i < lines.size(); ++i)
        if (lines[i].number < lines[i - 1].number) return false;
    return true;
}

std::string expected(const std::vector<Line>& lines, std::uint32_t n, std::uint32_t serial) {
    std::string text;
    for (const Line& l : lines)
        if (l.number == n) text = l.text;
    const std::size_t blank = text.find_last_of(' ');
    if (blank == std::string::npos || text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) return {};
    char* end = nullptr;
    const unsigned long v = std::strtoul(text.c_str() + blank + 1, &end, 16);
    return end == text.c_str() + blank + 1 || v != serial ? std::string() : text;
}

const NetAddress kBoard{2, 250, 6, 0};

void look_up_all(const std::vector<Line>& lines, bool exact) {
    LinksOut out(kBase, kDefaultLinkHistory, kBoard);
    check(out.open(3, 0, kRecords + 2, kRecords + 2) == LinksOpen::opened);
    for (std::uint32_t n = 0; n <= kRecords + 3; ++n) {
        const std::string got = out.msgid_text_for(n, serial_of(n));
        check(got.find_first_of(std::string("\r\n\0", 3)) == std::string::npos);
        if (exact) check(got == expected(lines, n, serial_of(n)));
        if (got.empty()) continue;
        const std::size_t blank = got.find_last_of(' ');
        check(blank != std::string::npos);
        check(std::strtoul(got.c_str() + blank + 1, nullptr, 16) == serial_of(n));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fz::quiet_console();
    fz::enter_board("mid_fuzz.board");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fz::BoardRun in_board;
    fx::reset_all_state();
    program_name = "VeltoOut";
    fz::fresh_board({"MSGBASE"});
    std::vector<fx::Link> links;
    for (std::uint32_t n = 1; n <= kRecords; ++n) links.push_back({fx::Addr(kFrom), serial_of(n), n, 0});
    fz::write_all("MSGBASE/3.LNK", fx::link_file(links));
    const fz::Bytes mid(data, data + size);
    fz::write_all("MSGBASE/3.MID", mid);

    std::size_t whole = 0;
    const std::vector<Line> lines = whole_lines(mid, whole);
    const bool ordered = ascending(lines);
    look_up_all(lines, ordered);

    // The importer files messages 9 and 10 with texts of their own.
    program_name = "VeltoIn";
    LinksIn in(kBase, kDefaultLinkHistory);
    check(in.open(3, 2) == LinksOpen::opened);
    const std::string t9 = "2:250/1@fidonet " + std::string("00001009"), t10 = "250/1 0000100a";
    in.add(kFrom, serial_of(9), 9);
    in.add_msgid_text(9, t9);
    in.add(kFrom, serial_of(10), 10);
    in.add_msgid_text(10, t10);
    check(in.save() == LinksSave::saved);

    const fz::Bytes now = fz::read_all("MSGBASE/3.MID");
    const std::string tail = "9 " + t9 + "\r\n10 " + t10 + "\r\n";
    // Whole lines stay, and a torn last line (an append cut short: shorter
    // than the longest entry) is written over; behind the new lines only
    // bytes without a line end may stay, which no reading takes for an entry.
    check(now.size() >= whole + tail.size() &&
          std::equal(mid.begin(), mid.begin() + static_cast<long>(whole), now.begin()));
    const auto at = std::search(now.begin() + static_cast<long>(whole), now.end(), tail.begin(), tail.end());
    check(at != now.end());
    if (size - whole < 2048) check(at == now.begin() + static_cast<long>(whole));
    check(std::find(at + static_cast<long>(tail.size()), now.end(), '\n') == now.end());
    if (ordered && (lines.empty() || lines.back().number < 9) && at == now.begin() + static_cast<long>(whole)) {
        std::size_t ignored = 0;
        look_up_all(whole_lines(now, ignored), true);
        LinksOut out(kBase, kDefaultLinkHistory, kBoard);
        check(out.open(3, 0, kRecords + 2, kRecords + 2) == LinksOpen::opened);
        check(out.msgid_text_for(9, serial_of(9)) == t9 && out.msgid_text_for(10, serial_of(10)) == t10);
    }
    return 0;
}
