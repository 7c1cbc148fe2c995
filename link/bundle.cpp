// ARCmail bundles: their names, and reading and writing them with libarchive.
#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstring>

#include "link/link.h"
#include "platform/platform.h"

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_hex(char c) {
    c = lower(c);
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// The index is the weekday counted from Sunday = 0, so bundle_name can look a day up directly;
// is_bundle_name searches the same table, which keeps both agreed on the spelling.
constexpr const char* kDays[7] = {"su", "mo", "tu", "we", "th", "fr", "sa"};

// A ratio is judged only past this many unpacked bytes: a tiny bundle of a
// few packets may well unpack to a hundred times its size.
constexpr std::uint64_t kRatioFloor = 1u << 20;
constexpr std::size_t kReadPiece = 64 * 1024;

struct archive* as_archive(void* p) { return static_cast<struct archive*>(p); }

// The archive's bytes go through the same write seam as every other file.
la_ssize_t write_to_stream(struct archive*, void* client, const void* buf, size_t n) {
    std::FILE* f = static_cast<std::FILE*>(client);
    // A short write is reported as -1 and never as a smaller count, so libarchive stops with an
    // error on a full disk instead of trying to go on.
    return platform::write_stream(f, buf, n) == n ? static_cast<la_ssize_t>(n) : -1;
}

}  // namespace

// True for eight hex digits, a dot, two letters of a weekday and one digit or letter, in either
// case: "0000FFA5.MO0" passes, "0000ffa5.pkt" does not, since "pk" is no day. The length is tested
// first, so every fixed index below is inside the name.
bool is_bundle_name(const std::string& name) {
    if (name.size() != 12 || name[8] != '.') return false;
    for (int i = 0; i < 8; ++i)
        if (!is_hex(name[static_cast<std::size_t>(i)])) return false;
    char d0 = lower(name[9]), d1 = lower(name[10]), n = lower(name[11]);
    bool day = false;
    for (const char* d : kDays) day = day || (d[0] == d0 && d[1] == d1);
    return day && ((n >= '0' && n <= '9') || (n >= 'a' && n <= 'z'));
}

// Bytes 3,4 after "PK" open a zip's first entry; 5,6 are the end record, which is all that a zip
// without entries has.
bool starts_like_zip(const std::uint8_t* p, std::size_t n) {
    if (n < 4 || p[0] != 'P' || p[1] != 'K') return false;
    return (p[2] == 3 && p[3] == 4) || (p[2] == 5 && p[3] == 6);
}

// The name carries the sender's net and node minus the receiver's, each wrapped to 16 bits; the
// point plays no part. From 2:250/10 to 2:250/101 the net gives 0 and the node 10 - 101 = -91,
// which is ffa5, so weekday 1 and slot 0 make "0000ffa5.mo0".
std::string bundle_name(const NetAddress& from, const NetAddress& to, int weekday, int slot) {
    auto net = static_cast<std::uint16_t>(from.net - to.net);
    auto node = static_cast<std::uint16_t>(from.node - to.node);
    // Slots 0 to 9 become digits and 10 to 35 become 'a' to 'z'. The caller keeps slot within 0 to
    // 35: 36 would give a character that is_bundle_name refuses.
    char slot_char = slot < 10 ? static_cast<char>('0' + slot) : static_cast<char>('a' + slot - 10);
    char buf[16];
    // The double remainder keeps the table index within 0 to 6 even for a negative weekday: -1
    // becomes 6, "sa".
    std::snprintf(buf, sizeof buf, "%04x%04x.%s%c", static_cast<unsigned>(net), static_cast<unsigned>(node),
                  kDays[((weekday % 7) + 7) % 7], slot_char);
    return buf;
}

// At least one character must stand before the extension, so a bare ".pkt" is no packet.
bool is_packet_entry(const std::string& name) {
    if (name.size() < 5) return false;
    std::string ext = name.substr(name.size() - 4);
    for (char& c : ext) c = lower(c);
    return ext == ".pkt";
}

// ---------------------------------------------------------------- reader

BundleReader::BundleReader() = default;

// archive_ stays null when an external unpacker was used; that side is held by external_, which
// cleans up through its own pointer.
BundleReader::~BundleReader() {
    if (archive_) archive_read_free(as_archive(archive_));
}

BundleLimits bundle_limits(const LinkSettings& s) {
    return BundleLimits{s.bundle_max_bytes, s.bundle_max_ratio};
}

UnpackerUse unpacker_use(const LinkSettings& s) { return UnpackerUse{&s.unpackers, s.inbound_path, s.unpacker_timeout}; }

// Shared start of open_fd and open_memory: sets the limits, clears the count and the error, and
// makes a libarchive reader that knows only the formats enabled below. size is the packed size,
// kept for the ratio test in count.
bool BundleReader::begin(const BundleLimits& limits, std::uint64_t size) {
    limits_ = limits;
    size_ = size;
    produced_ = 0;
    error_.clear();
    ours_ = false;
    struct archive* a = archive_read_new();
    if (!a) {
        error_ = "out of memory";
        return false;
    }
    // The archivers hubs pack mail with (as far as libarchive reads them).
    archive_read_support_format_zip(a);
    archive_read_support_format_7zip(a);
    archive_read_support_format_rar(a);
    archive_read_support_format_rar5(a);
    archive_read_support_format_lha(a);
    archive_read_support_format_cab(a);
    archive_ = a;
    buffer_.resize(kReadPiece);
    return true;
}

// Turns the result of a libarchive open into ours. Anything but ARCHIVE_OK fails, warnings
// included, and error_ gets libarchive's text or a stock one when it has none. The reader itself
// is left for the destructor.
bool BundleReader::opened(int rc) {
    if (rc == ARCHIVE_OK) return true;
    const char* e = archive_error_string(as_archive(archive_));
    error_ = e ? e : "not an archive";
    return false;
}

bool BundleReader::open_fd(int fd, std::uint64_t size, const BundleLimits& limits) {
    if (!begin(limits, size)) return false;
    return opened(archive_read_open_fd(as_archive(archive_), fd, 64 * 1024));
}

bool BundleReader::open_memory(const void* data, std::size_t size, const BundleLimits& limits) {
    if (!begin(limits, size)) return false;
    return opened(archive_read_open_memory(as_archive(archive_), data, size));
}

// Picks the way a bundle is read. If unpackers are configured, the first 16 bytes decide whether
// one of them takes it; otherwise, or if none matches, libarchive reads it through open_fd. After
// a failure ours_ tells a trouble on this host from a bad bundle.
bool BundleReader::open_bundle(const std::string& dos_path, std::FILE* f, std::uint64_t size, const BundleLimits& limits,
                               const UnpackerUse& use) {
    std::uint8_t head[16];
    std::size_t got = 0;
    if (use.unpackers && !use.unpackers->empty()) {
        const platform::ReadResult r = platform::read_at(f, 0, head, sizeof head);
        if (r.failed()) {
            // Our disk's fault, not the bundle's: it stays for the next round.
            error_ = std::string("cannot read it: ") + std::strerror(errno);
            ours_ = true;
            return false;
        }
        got = r.got;
    }
    // got is still 0 when no unpackers are configured or the file is empty, so the list is not
    // dereferenced when its pointer may be null.
    const Unpacker* u = got > 0 ? unpacker_for(*use.unpackers, head, got) : nullptr;
    if (!u) return open_fd(fileno(f), size, limits);
    // begin is not run on this path, so the same state is set here; buffer_ is needed too, as
    // read_data hands it to the external bundle.
    limits_ = limits;
    size_ = size;
    produced_ = 0;
    error_.clear();
    buffer_.resize(kReadPiece);
    external_ = std::make_unique<ExternalBundle>();
    const std::string work = platform::host_path(use.work_dir + kUnpackDirName, true);
    const std::string archive = platform::host_path(dos_path, false);
    const ExternalBundle::Start r = external_->start(*u, archive, work, use.timeout_seconds, limits.max_bytes, error_);
    ours_ = r == ExternalBundle::Start::ours;
    return r == ExternalBundle::Start::ok;
}

// Moves on to the next entry, through the external unpacker if one was started. A header that
// libarchive only warns about is still used; any other result but the end counts as damage and
// leaves the reason in error_.
EntryRead BundleReader::next(std::string& name, bool& is_file) {
    if (external_) return external_->next(name, is_file);
    struct archive_entry* e = nullptr;
    int r = archive_read_next_header(as_archive(archive_), &e);
    if (r == ARCHIVE_EOF) return EntryRead::end;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
        const char* msg = archive_error_string(as_archive(archive_));
        error_ = msg ? msg : "damaged archive";
        return EntryRead::damaged;
    }
    const char* path = archive_entry_pathname(e);
    std::string full = path ? path : "";
    // Only the last part of the name: an entry never lands outside the
    // directory it is unpacked into.
    std::size_t cut = full.find_last_of("/\\:");
    // "C:\MAIL\0A1B.PKT" and "../0A1B.PKT" both become "0A1B.PKT"; a directory entry such as
    // "mail/" ends up with an empty name.
    name = cut == std::string::npos ? full : full.substr(cut + 1);
    // A hard link can be marked as a regular file though it only points to another entry, so it
    // does not count as a file.
    is_file = archive_entry_filetype(e) == AE_IFREG && archive_entry_hardlink(e) == nullptr;
    return EntryRead::entry;
}

// Adds n to the total of the whole bundle, not of one entry, and refuses once a limit is passed.
// read_data calls it before the sink, so the piece that breaks a limit is never handed on.
bool BundleReader::count(std::size_t n) {
    produced_ += n;
    if (produced_ > limits_.max_bytes) {
        error_ = "unpacks to more than " + std::to_string(limits_.max_bytes >> 20) + " MiB";
        return false;
    }
    // The division drops the remainder: with a packed size of 20000 and a ratio of 100, 2010000
    // bytes still pass (100) and 2020000 do not (101). A size of 0 is taken as 1 to avoid dividing
    // by zero, and a max_ratio of 0 turns the test off.
    if (produced_ > kRatioFloor && limits_.max_ratio > 0 && produced_ / (size_ ? size_ : 1) > limits_.max_ratio) {
        error_ = "unpacks to more than " + std::to_string(limits_.max_ratio) + " times its size";
        return false;
    }
    return true;
}

// Passes the current entry's data to sink piece by piece. False means that the entry is
// incomplete, with error_ saying whether a limit, the archive or the sink ended it.
bool BundleReader::read_data(const std::function<bool(const std::uint8_t*, std::size_t)>& sink) {
    if (external_) {
        // Both a limit and the sink stop the external reader by returning false from the callback.
        // This flag marks the sink's refusal, so that only then "write error" replaces the text
        // that count has set.
        bool refused = false;
        bool ok = external_->read_data(
            buffer_,
            [&](const std::uint8_t* p, std::size_t n) {
                if (!count(n)) return false;
                refused = !sink(p, n);
                return !refused;
            },
            error_);
        if (refused) error_ = "write error";
        return ok;
    }
    for (;;) {
        la_ssize_t n = archive_read_data(as_archive(archive_), buffer_.data(), buffer_.size());
        // Zero is the end of this entry, not of the archive. Any negative result, a warning
        // included, is treated as damage.
        if (n == 0) return true;
        if (n < 0) {
            const char* msg = archive_error_string(as_archive(archive_));
            error_ = msg ? msg : "damaged archive";
            return false;
        }
        if (!count(static_cast<std::size_t>(n))) return false;
        if (!sink(buffer_.data(), static_cast<std::size_t>(n))) {
            error_ = "write error";
            return false;
        }
    }
}

// ---------------------------------------------------------------- writer

bool write_zip_bundle(std::FILE* out, const std::vector<BundleMember>& members, std::string& why) {
    // The members are packed one after the other and the first failure ends the loop. out stays
    // open for the caller, because libarchive is given no close callback.
    struct archive* a = archive_write_new();
    if (!a) {
        why = "out of memory";
        return false;
    }
    // The && chain stops at the first refused setting. A last block of 1 byte keeps libarchive
    // from padding the file after the zip's end.
    bool ok = archive_write_set_format_zip(a) == ARCHIVE_OK &&
              archive_write_set_options(a, "zip:compression=deflate") == ARCHIVE_OK &&
              archive_write_set_bytes_in_last_block(a, 1) == ARCHIVE_OK &&
              archive_write_open(a, out, nullptr, write_to_stream, nullptr) == ARCHIVE_OK;
    if (!ok) why = archive_error_string(a) ? archive_error_string(a) : "cannot write the archive";
    std::vector<char> buf(kReadPiece);
    for (std::size_t i = 0; ok && i < members.size(); ++i) {
        const BundleMember& m = members[i];
        platform::FileError err = platform::FileError::none;
        std::FILE* in = platform::open_file(m.dos_path, "rb", &err);
        if (!in) {
            why = "cannot read " + m.dos_path;
            ok = false;
            break;
        }
        // The entry's header goes out before its data and announces the size, so the length is
        // measured first.
        std::fseek(in, 0, SEEK_END);
        long size = std::ftell(in);
        std::fseek(in, 0, SEEK_SET);
        struct archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, m.entry.c_str());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_size(e, size < 0 ? 0 : size);
        archive_entry_set_mtime(e, platform::now(), 0);
        ok = archive_write_header(a, e) == ARCHIVE_OK;
        // Every byte the entry was announced with, or the bundle fails.
        long copied = 0;
        platform::ReadResult r;
        bool read_ok = true;
        do {
            r = platform::read_stream(in, buf.data(), buf.size());
            copied += static_cast<long>(r.got);
            if (r.got > 0) ok = archive_write_data(a, buf.data(), r.got) == static_cast<la_ssize_t>(r.got);
        } while (ok && r.whole());
        // Saved at once, since the libarchive calls and the clean-up that follow may change errno
        // before the message is built.
        const int read_errno = errno;
        // A file that shrank meanwhile reads without an error but ends early: 5000 bytes announced
        // and 4200 copied fails here, and is reported as EIO because no read set errno.
        if (ok && (r.failed() || copied < size)) read_ok = ok = false;
        if (!ok)
            why = !read_ok ? "cannot read " + m.dos_path + " (" + std::strerror(r.failed() ? read_errno : EIO) + ")"
                  : archive_error_string(a) ? archive_error_string(a)
                                            : "cannot read " + m.dos_path;
        archive_entry_free(e);
        std::fclose(in);
        if (ok && archive_write_finish_entry(a) != ARCHIVE_OK) ok = false;
    }
    // Closing writes the zip's directory and can be the first step to meet a full disk, so its
    // result counts. It runs after an earlier failure as well, but then the first reason in why is
    // kept.
    if (archive_write_close(a) != ARCHIVE_OK && ok) {
        why = archive_error_string(a) ? archive_error_string(a) : "cannot write the archive";
        ok = false;
    }
    archive_write_free(a);
    return ok;
}
