// Moving files between directories that may lie on different file systems,
// never over a file that is there already.
#include <cinttypes>

#include "common/tracked.h"
#include "link/link.h"
#include "platform/platform.h"

std::string FreshNames::next_in(const std::string& dir) {
    if (!seeded_) {
        next_ = static_cast<std::uint32_t>(platform::now());
        seeded_ = true;
    }
    for (;;) {
        char name[24];
        if (upper_)
            std::snprintf(name, sizeof name, "%08" PRIX32 "%s", next_++, ext_);
        else
            std::snprintf(name, sizeof name, "%08" PRIx32 "%s", next_++, ext_);
        if (!platform::file_exists(dir + name)) return dir + name;
    }
}

bool copy_file_exclusive(const std::string& from_dos, const std::string& to_dos, bool* exists) {
    if (exists) *exists = false;
    platform::FileError err = platform::FileError::none;
    std::FILE* in = platform::open_file(from_dos, "rb", &err);
    if (!in) return false;
    std::string temp;
    std::FILE* out = open_temp_tracked(to_dos, temp);
    if (!out) {
        std::fclose(in);
        return false;
    }
    std::vector<char> buf(64 * 1024);
    // The copy must hold every byte the file had: a read that fails, or ends
    // before that length, is no whole copy.
    const std::uint64_t length = file_length(in);
    std::uint64_t copied = 0;
    bool ok = true;
    platform::ReadResult r;
    do {
        r = platform::read_stream(in, buf.data(), buf.size());
        copied += r.got;
        ok = platform::write_stream(out, buf.data(), r.got) == r.got;
    } while (ok && r.whole());
    if (r.failed() || copied < length) ok = false;
    if (!platform::close_read_stream(in)) ok = false;
    if (!ok) {
        discard_temp(out, temp);
        return false;
    }
    bool taken = false;
    if (commit_exclusive(out, temp, to_dos, &taken)) return true;
    if (taken) {
        if (exists) *exists = true;
        discard_temp(nullptr, temp);
    }
    return false;
}

bool move_file_exclusive(const std::string& from_dos, const std::string& to_dos, bool* exists) {
    if (exists) *exists = false;
    bool taken = false;
    if (platform::link_exclusive(from_dos, to_dos, &taken)) return true;
    if (taken) {
        if (exists) *exists = true;
        return false;
    }
    // Another file system: a whole copy first, the original removed only then.
    if (!copy_file_exclusive(from_dos, to_dos, exists)) return false;
    platform::remove_file(from_dos);
    return true;
}

// A file's fingerprint: its length and an FNV-1a hash of its bytes ("" when
// it cannot be read). A journal names the sources with it, so that a later
// file of the same name (a new packet, a new netmail) is never taken for one.
std::string fingerprint(const std::string& path) {
    platform::FileError err = platform::FileError::none;
    std::FILE* f = platform::open_file(path, "rb", &err);
    if (!f) return std::string();
    std::uint64_t h = 1469598103934665603ull, n = 0;
    unsigned char buf[8192];
    const std::uint64_t length = file_length(f);
    platform::ReadResult r;
    do {
        r = platform::read_stream(f, buf, sizeof buf);
        for (std::size_t i = 0; i < r.got; ++i) h = (h ^ buf[i]) * 1099511628211ull;
        n += r.got;
    } while (r.whole());
    // Part of a file is no fingerprint of it.
    if (!platform::close_read_stream(f) || r.failed() || n < length) return std::string();
    char out[48];
    std::snprintf(out, sizeof out, "%llu:%016llx", static_cast<unsigned long long>(n), static_cast<unsigned long long>(h));
    return out;
}

