/*
 * Gives scratch-file helpers: a temporary directory tied to an object's lifetime, whole-file reads
 * and writes, byte building and a parser for trace files. Text passes through the byte versions,
 * so no line endings are translated. For traces, points_of loads the file with read_text, cuts it
 * with split_lines and turns each line into one TracePoint.
 */
#include "kit/util.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace fs = std::filesystem;

namespace fx {

TempDir::TempDir() {
    // TMPDIR unset and TMPDIR empty both fall back to /tmp.
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/velto-test-XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable buffer ending in NUL.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    // The error code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!std::getenv("VELTO_KEEP_TMP")) fs::remove_all(path_, ec);
}

Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads the same as an empty one.
    if (!in) return {};
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string read_text(const std::string& path) {
    Bytes b = read_file(path);
    return std::string(b.begin(), b.end());
}

bool file_exists(const std::string& path) { return fs::exists(path); }

void write_file(const std::string& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

void write_text(const std::string& path, const std::string& text) {
    write_file(path, Bytes(text.begin(), text.end()));
}

void make_dirs(const std::string& path) { fs::create_directories(path); }

std::vector<std::string> list_dir(const std::string& path) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(path, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Low byte first: 0x1234 is stored as 34 12.
void put16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& b, std::uint32_t v) {
    put16(b, static_cast<std::uint16_t>(v));
    put16(b, static_cast<std::uint16_t>(v >> 16));
}
void put_str(Bytes& b, const std::string& s, bool with_nul) {
    b.insert(b.end(), s.begin(), s.end());
    if (with_nul) b.push_back(0);
}

// A closing separator adds no empty last line, but empty lines between are kept.
std::vector<std::string> split_lines(const std::string& text, char end) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t e = text.find(end, at);
        if (e == std::string::npos) e = text.size();
        out.push_back(text.substr(at, e - at));
        at = e + 1;
    }
    return out;
}

std::vector<TracePoint> points_of(const std::string& trace) {
    std::vector<TracePoint> out;
    for (const std::string& line : split_lines(read_text(trace))) {
        // Only the first two spaces split: "a b c d" gives "a", "b" and "c d".
        std::size_t sp1 = line.find(' '), sp2 = line.find(' ', sp1 + 1);
        out.push_back({line.substr(0, sp1), line.substr(sp1 + 1, sp2 - sp1 - 1), line.substr(sp2 + 1)});
    }
    return out;
}

}  // namespace fx
