// ZIP archives built in memory for the bundle tests: any entry names (also
// hostile ones), directories and links, with libarchive's writer.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zipfx {

using Bytes = std::vector<std::uint8_t>;

// Builds a ZIP archive in memory from a list of entries, for tests that need control over names
// and types. zip() passes the entries in order to libarchive, whose write callback appends the
// finished bytes to one vector.
struct Entry {
    std::string name;
    Bytes data;
    unsigned type = AE_IFREG;    // AE_IFDIR, AE_IFLNK ...
    std::string link_target;     // for AE_IFLNK

    Entry(std::string n, Bytes d, unsigned t = AE_IFREG, std::string l = std::string())
        : name(std::move(n)), data(std::move(d)), type(t), link_target(std::move(l)) {}
};

inline Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline Bytes zip(const std::vector<Entry>& entries) {
    Bytes out;
    struct archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    archive_write_set_options(a, "zip:compression=deflate");
    // A last block of 1 byte turns off padding, so the archive ends where its own data ends.
    archive_write_set_bytes_in_last_block(a, 1);
    // The callback gets &out as its client pointer and returns n to report the whole buffer as
    // taken.
    archive_write_open(
        a, &out, nullptr,
        [](struct archive*, void* client, const void* buf, size_t n) -> la_ssize_t {
            auto* o = static_cast<Bytes*>(client);
            o->insert(o->end(), static_cast<const std::uint8_t*>(buf), static_cast<const std::uint8_t*>(buf) + n);
            return static_cast<la_ssize_t>(n);
        },
        nullptr);
    for (const Entry& e : entries) {
        struct archive_entry* ae = archive_entry_new();
        archive_entry_set_pathname(ae, e.name.c_str());
        archive_entry_set_filetype(ae, e.type);
        archive_entry_set_perm(ae, 0644);
        if (e.type == AE_IFLNK) archive_entry_set_symlink(ae, e.link_target.c_str());
        // The size has to be set before the header is written. Only regular files carry data; for
        // directories and links it is 0 and their data is ignored.
        archive_entry_set_size(ae, e.type == AE_IFREG ? static_cast<la_int64_t>(e.data.size()) : 0);
        archive_write_header(a, ae);
        if (e.type == AE_IFREG && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(ae);
    }
    // Closing writes the ZIP's central directory, so out is complete only after this.
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

}  // namespace zipfx
