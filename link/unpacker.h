// The sysop's unpackers: archivers libarchive does not read (ARJ, ARC, ...),
// named in VELTO.CFG by the first bytes of their archives and run as
// programs of their own.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

struct Unpacker {
    std::string name;                     // e.g. "ARJ", for the log
    std::vector<std::uint8_t> signature;  // the first bytes of its archives
    std::vector<std::string> command;     // argv; %a the archive, %d the directory to unpack into
};

// One `Unpacker = <name> <signature in hex> <command with %a and %d>` value.
// false with the reason when it is not of that form.
[[nodiscard]] bool parse_unpacker(const std::string& value, Unpacker& u, std::string& why);
// Every Unpacker line of the configuration, in its order; false at the first
// one that is not of the form, with its value in bad and the reason in why.
[[nodiscard]] bool read_unpackers(std::FILE* cfg, std::vector<Unpacker>& list, std::string& bad, std::string& why);
// The first unpacker whose signature the bytes start with, or nullptr.
[[nodiscard]] const Unpacker* unpacker_for(const std::vector<Unpacker>& list, const std::uint8_t* head,
                                           std::size_t n);
// The command for one run: %a and %d replaced, %% a single %.
[[nodiscard]] std::vector<std::string> unpacker_argv(const Unpacker& u, const std::string& archive,
                                                     const std::string& dir);

// One run of an unpacker into a private directory, whose files are then
// handed out one at a time as an archive's entries are. The directory goes
// when the object does.
// What looking for a bundle's next entry came to.
enum class [[nodiscard]] EntryRead { entry, end, damaged };

class ExternalBundle {
public:
    enum class Start { ok, damaged, ours };
    ExternalBundle() = default;
    ~ExternalBundle();
    ExternalBundle(const ExternalBundle&) = delete;
    ExternalBundle& operator=(const ExternalBundle&) = delete;

    // damaged: the program failed on the archive; ours: it could not be run
    // or took longer than timeout_seconds (the bundle is not to blame).
    [[nodiscard]] Start start(const Unpacker& u, const std::string& archive_host, const std::string& work_host,
                              int timeout_seconds, std::uint64_t max_file_bytes, std::string& why);
    // As BundleReader::next: an entry, or the end.
    [[nodiscard]] EntryRead next(std::string& name, bool& is_file);
    // The current entry's bytes in pieces; false (why set) when it cannot be
    // read or the sink refuses.
    [[nodiscard]] bool read_data(std::vector<std::uint8_t>& buffer,
                                 const std::function<bool(const std::uint8_t*, std::size_t)>& sink, std::string& why);

private:
    std::string dir_;
    std::vector<std::string> paths_;
    std::vector<std::string> names_;
    std::vector<bool> regular_;
    std::size_t at_ = 0;
};

// The private directory an unpacker works in, inside the inbound: hidden, so
// that nothing else there takes it for mail, and removed before each run.
constexpr const char* kUnpackDirName = ".VELTO-UNPACK";
