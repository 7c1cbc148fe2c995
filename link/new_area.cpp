// VeltoLink new-area: a message area added to a live board. Its files come
// first (with the first message an area needs before mail is filed), then its
// line in VELTO.CFG: a run stopped between the two leaves unused files, never
// an area listed without them.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/ascii.h"
#include "common/config.h"
#include "common/run.h"
#include "common/startup.h"
#include "common/state.h"
#include "common/tracked.h"
#include "link/link.h"
#include "platform/platform.h"
#include "platform/users.h"

namespace {

int refuse(const std::string& why) {
    std::fprintf(stderr, "VeltoLink new-area: %s\n", why.c_str());
    return 1;
}

std::string key_value(std::FILE* cfg, const char* key) {
    char buf[100] = {};
    return get_config_value(cfg, key, buf, sizeof buf, 0) == 0 ? std::string(buf) : std::string();
}

std::string first_word_of(std::string line) {
    if (std::size_t semi = line.find(';'); semi != std::string::npos) line.resize(semi);
    std::size_t b = line.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string::npos) return "";
    std::size_t e = line.find_first_of(" \t\r\n\v\f", b);
    return line.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

bool read_whole(const std::string& dos, std::string& out) {
    platform::FileError err = platform::FileError::none;
    std::FILE* f = platform::open_file(dos, "rb", &err);
    if (!f) return false;
    // The file is written back from what is read: a read that fails or ends
    // before its length must not pass for all of it (read_to_end says so).
    std::vector<std::uint8_t> bytes;
    bool ok = platform::read_to_end(f, bytes);
    int e = errno;
    if (!platform::close_read_stream(f) && ok) ok = false, e = errno;
    out.assign(bytes.begin(), bytes.end());
    errno = e;
    return ok;
}

}  // namespace

long long file_size_of(const std::string& dos) {
    // Not opened: a file that is there but cannot be opened just now must not
    // pass for a missing one (new-area would take its number).
    std::error_code ec;
    const std::uintmax_t n = std::filesystem::file_size(platform::host_path(dos, false), ec);
    return ec ? -1 : static_cast<long long>(n);
}

std::string with_area_line(const std::string& text, const std::string& tag, int number) {
    std::string entry = tag;
    entry.resize(std::max<std::size_t>(entry.size() + 1, 14), ' ');
    entry += std::to_string(number);

    // Lines with their ends, so that the rest of the file stays byte for byte.
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t nl = text.find('\n', at);
        std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
        lines.push_back(text.substr(at, end - at));
        at = end;
    }
    auto word = [&](std::size_t i) {
        std::string l = lines[i];
        if (i == 0 && l.rfind("\xEF\xBB\xBF", 0) == 0) l.erase(0, 3);
        return first_word_of(l);
    };
    std::size_t start = lines.size();
    for (std::size_t i = 0; i < lines.size() && start == lines.size(); ++i)
        if (ascii::equal_nocase(word(i), "[Areas]")) start = i;
    const bool crlf = !lines.empty() && lines[0].size() >= 2 && lines[0].compare(lines[0].size() - 2, 2, "\r\n") == 0;
    const std::string eol = crlf ? "\r\n" : "\n";
    if (!lines.empty() && lines.back().back() != '\n') lines.back() += eol;
    if (start == lines.size()) {
        lines.push_back(eol + "[Areas]" + eol);
        lines.push_back(entry + eol);
        lines.push_back("[Areas:END]" + eol);
    } else {
        std::size_t end = start + 1;
        while (end < lines.size() && !ascii::equal_nocase(word(end), "[Areas:END]")) ++end;
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(end), entry + eol);
    }
    std::string out;
    for (const std::string& l : lines) out += l;
    return out;
}

int new_area(const std::string& tag, int number) {
    clear_open_files();
    if (!is_area_tag(tag))
        return refuse("area tag \"" + tag + "\" must be 1 to 29 characters without blanks, ; [ or =");
    if (number < 0 || number > 32767) return refuse("--number must be from 1 to 32767");
    std::string cfg_name = kConfigFileName;
    std::FILE* cfg = open_tracked(cfg_name, "rt");
    if (!cfg)
        return refuse(std::string("cannot read ") + kConfigFileName + " (" + std::strerror(errno ? errno : ENOENT) +
                      "): run it in the board's directory");
    check_board_owner(cfg);
    begin_board_run();

    std::string base = key_value(cfg, "MsgBasePath");
    if (!base.empty()) make_path(base);
    std::string sysop = key_value(cfg, "SysopName");
    if (sysop.empty()) sysop = "Sysop";
    std::vector<std::pair<std::string, int>> listed;
    if (AreaEntry* table = load_area_table(cfg)) {
        for (int i = 0; table[i].number != 0; ++i) listed.emplace_back(table[i].tag, table[i].number);
        free_tracked(table);
    }
    close_tracked(cfg);

    auto file = [&](int n, const char* ext) { return base + std::to_string(n) + "." + ext; };
    // An area's files may be made when neither holds anything yet.
    auto unused = [&](int n) { return file_size_of(file(n, "MES")) <= 0 && file_size_of(file(n, "TX")) <= 0; };
    auto make_files = [&](int n) {
        for (const char* ext : {"MES", "TX"})
            if (file_size_of(file(n, ext)) == 0) (void)platform::remove_file(file(n, ext));
        std::string why;
        if (!write_first_message(base.empty() ? "." : base.substr(0, base.size() - 1), n, tag, sysop, why)) {
            std::fprintf(stderr, "VeltoLink new-area: %s\n", why.c_str());
            return false;
        }
        platform::sync_directory(base.empty() ? "." : base);
        return true;
    };

    for (const auto& [t, n] : listed) {
        if (!ascii::equal_nocase(t, tag)) continue;
        if (number != 0 && number != n)
            return refuse("area " + tag + " is listed already, as number " + std::to_string(n));
        if (!unused(n)) return refuse("area " + tag + " is there already (number " + std::to_string(n) + ")");
        // Listed without its files: they are all it lacks.
        if (!make_files(n)) return 1;
        std::printf("Area %s (number %d) has its files now; its mail is filed from the next round.\n", tag.c_str(), n);
        return 0;
    }
    auto taken = [&](int n) {
        return std::any_of(listed.begin(), listed.end(), [&](const auto& l) { return l.second == n; }) || !unused(n);
    };
    if (number != 0 && taken(number))
        return refuse("number " + std::to_string(number) + " is taken (by an area or by " + file(number, "MES") + ")");
    if (number == 0) {
        for (const auto& l : listed) number = std::max(number, l.second);
        do ++number;
        while (number <= 32767 && taken(number));
        if (number > 32767) return refuse("no free area number is left");
    }
    if (!make_files(number)) return 1;

    std::string text;
    if (!read_whole(kConfigFileName, text))
        return refuse(std::string("cannot read ") + kConfigFileName + ": " + std::strerror(errno ? errno : EIO));
    std::string updated = with_area_line(text, tag, number);
    std::string temp;
    std::FILE* out = open_temp_tracked(kConfigFileName, temp);
    if (!out)
        return refuse(std::string("cannot write beside ") + kConfigFileName + ": " +
                      std::strerror(errno ? errno : EIO));
    // The configuration may hold the packet password: the new file keeps the
    // old one's permissions and owner.
    platform::copy_permissions(kConfigFileName, temp);
    bool written = platform::write_stream(out, updated.data(), updated.size()) == updated.size();
    if (!written) discard_temp(out, temp);
    if (!written || !commit_replace(out, temp, kConfigFileName))
        return refuse(std::string("cannot write ") + kConfigFileName + ": " + std::strerror(errno ? errno : EIO) +
                      " (the area's files " + file(number, "MES") + " and .TX are made but not listed)");
    std::printf("Area %s is number %d; its mail is filed from the next round.\n", tag.c_str(), number);
    return 0;
}
