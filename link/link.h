// VeltoLink: the mailer side of a board on Linux. It sits between the mail
// programs and binkd: ARCmail bundles unpacked into loose packets, packets
// and stored netmail handed to binkd's outbound (BSO: flow files under the
// node's .bsy flag), received files moved to the attach directory, and a new
// empty board.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/address.h"
#include "link/unpacker.h"

// ------------------------------------------------------------- settings

enum class BundleChoice { none, zip };

struct LinkSettings {
    std::string log_file;
    std::string inbound_path;     // make_path'ed, as the other programs keep them
    std::string outbound_path;
    std::string mailer_out_path;
    std::string msg_base_path;    // for the journal of a stopped VeltoOut/VeltoIn run only
    std::string attach_path;
    // LocalAttachPath: directories (make_path'ed) whose files netmail written
    // on the board may attach besides AttachPath's.
    std::vector<std::string> local_attach_paths;
    NetAddress bbs_address;
    NetAddress hub_address;
    char pkt_password[9] = {};
    // Keys of VeltoLink's own.
    std::string binkd_outbound;   // binkd's outbound for its default zone (no trailing separator)
    int binkd_zone = 0;           // that default zone (BinkdZone; BBSAddress's zone when missing)
    BundleChoice bundle = BundleChoice::none;
    bool remove_stale_binkd_flags = false;  // StaleBinkdFlags Remove (else Report)
    std::uint64_t bundle_max_bytes = 256ull << 20;  // most bytes one bundle may unpack to
    std::uint32_t bundle_max_ratio = 200;           // most unpacked bytes per byte of bundle
    std::vector<Unpacker> unpackers;                // the sysop's, tried before libarchive's formats
    int unpacker_timeout = 300;                     // seconds one unpacker run may take
};

// Reads the keys in their order (LogFile first, opened at once), then
// closes the configuration. Exit code 3 for an address with fewer than three
// numbers; a missing mandatory key ends the run (exit code 1).
// BinkdOutbound is mandatory only when need_outbound.
[[nodiscard]] LinkSettings read_link_settings(std::FILE* cfg, bool need_outbound);

// ---------------------------------------------------------- bundle names

// An ARCmail bundle name: eight hex digits, '.', a day (su mo tu we th fr
// sa) and one digit or letter, in any case.
[[nodiscard]] bool is_bundle_name(const std::string& name);
// The bytes open like a ZIP archive (a local file header or an empty archive).
[[nodiscard]] bool starts_like_zip(const std::uint8_t* p, std::size_t n);
// The name a bundle from `from` to `to` gets: the net and node differences
// in hex, the day of the week (0 = Sunday) and the slot ('0'..'9', 'a'..'z').
[[nodiscard]] std::string bundle_name(const NetAddress& from, const NetAddress& to, int weekday, int slot);

// ---------------------------------------------------------- bundle reading

struct BundleLimits {
    std::uint64_t max_bytes = 256ull << 20;
    std::uint32_t max_ratio = 200;
};
// The sysop's unpackers and where they work.
struct UnpackerUse {
    const std::vector<Unpacker>* unpackers = nullptr;  // tried first, by the archive's first bytes
    std::string work_dir;                              // DOS directory their private one goes in
    int timeout_seconds = 300;
};
// The limits of the settings.
[[nodiscard]] BundleLimits bundle_limits(const LinkSettings& s);
// The settings' unpackers, working in the inbound.
[[nodiscard]] UnpackerUse unpacker_use(const LinkSettings& s);

// One archive read entry by entry through libarchive, every entry's data
// counted against the limits (all entries together: a bomb is stopped
// however its bytes are spread).
class BundleReader {
public:
    BundleReader();
    ~BundleReader();
    BundleReader(const BundleReader&) = delete;
    BundleReader& operator=(const BundleReader&) = delete;

    // size is the archive's length, the base of the ratio limit.
    bool open_fd(int fd, std::uint64_t size, const BundleLimits& limits);
    bool open_memory(const void* data, std::size_t size, const BundleLimits& limits);
    // A bundle file: one of the sysop's unpackers when its first bytes are
    // that unpacker's, else libarchive on the stream (nothing read from it yet).
    bool open_bundle(const std::string& dos_path, std::FILE* f, std::uint64_t size, const BundleLimits& limits,
                     const UnpackerUse& use);
    // The last failure was on our side (an unpacker that cannot be run or
    // took too long, no room for its directory): the bundle is not damaged.
    bool failed_on_our_side() const { return ours_; }

    // An entry (its name without any directory part; is_file false for
    // directories, links and devices), the end, or damaged (error()).
    EntryRead next(std::string& name, bool& is_file);
    // Hands the current entry's bytes to sink in pieces; false when the
    // archive is damaged, a limit is passed or the sink refuses.
    bool read_data(const std::function<bool(const std::uint8_t*, std::size_t)>& sink);
    const std::string& error() const { return error_; }

private:
    void* archive_ = nullptr;
    std::uint64_t size_ = 0;
    std::uint64_t produced_ = 0;
    BundleLimits limits_;
    std::string error_;
    std::vector<std::uint8_t> buffer_;
    std::unique_ptr<ExternalBundle> external_;
    bool ours_ = false;
    bool count(std::size_t n);  // the limits over all entries
    bool begin(const BundleLimits& limits, std::uint64_t size);
    bool opened(int rc);  // an open's result; the reason in error_ when it failed
};

// The entry name a packet may come from: not empty, not "." or "..", ending
// in .PKT (any case).
[[nodiscard]] bool is_packet_entry(const std::string& name);

// ---------------------------------------------------------- bundle writing

// Writes a ZIP archive of the files (each stored under the entry name given)
// to out, deflated. False (with a reason) when a file cannot be read or the
// archive not written.
struct BundleMember {
    std::string dos_path;   // the file to add
    std::string entry;      // its name inside the archive
};
[[nodiscard]] bool write_zip_bundle(std::FILE* out, const std::vector<BundleMember>& members, std::string& why);

// ---------------------------------------------------------- binkd's outbound

// The outbound directory of a zone: the default zone's is the outbound itself,
// any other zone's is "<outbound>.<zone in 3 hex digits>".
[[nodiscard]] std::string bso_zone_dir(const std::string& outbound, int default_zone, int zone);
// Directory and base name (without extension) of a node's outbound files:
// "<zone dir>/NNNNnnnn" for a node, "<zone dir>/NNNNnnnn.pnt/0000pppp" for a
// point (net, node and point in lower-case hex).
[[nodiscard]] std::string bso_node_base(const std::string& outbound, int default_zone, const NetAddress& a);

// Where VeltoLink puts the files a flow file lists: a directory per
// destination ("<zone dir>/velto/NNNNnnnn/", a point's ".../NNNNnnnn.pppp/"),
// so that a line left in one node's flow file can never name a file made
// for another.
constexpr const char* kSpoolDir = "velto";
[[nodiscard]] std::string bso_spool_dir(const std::string& outbound, int default_zone, const NetAddress& a);

// What a busy flag ("<base>.bsy", binkd's ".csy") says about its owner. Ours
// hold "<pid> VeltoLink <host>", binkd's a process id. Stale: the process is
// not alive on this host, or the flag is older than any run (session) holds one.
struct FlagState {
    bool exists = false;
    bool ours = false;
    bool stale = false;
    std::string why;  // for a stale one: what shows it
};
[[nodiscard]] FlagState inspect_flag(const std::string& path);

// binkd's busy flag of a node ("<base>.bsy"), taken by an exclusive create;
// a stale one of ours is taken over.
class BusyFlag {
public:
    ~BusyFlag() { release(); }
    // false when binkd (or another tool) holds the node now; directories are
    // created as needed.
    bool take(const std::string& base);
    void release();

private:
    std::string path_;
};

// Adds the lines the node's flow file "<base>.flo" lacks (the caller holds
// the node's busy flag): read whole, a last line without its newline ended,
// written under a temporary name, synced and renamed over it (the directory
// synced). false (errno set) when it cannot be done, or a line is empty or
// holds a control byte (EINVAL): such a name never enters a flow file.
[[nodiscard]] bool append_flow_lines(const std::string& base, const std::vector<std::string>& lines);
[[nodiscard]] bool safe_flow_line(const std::string& line);
// A flow file's text ("" when there is none; false when it cannot be read)
// and its lines (CR and empty lines dropped).
[[nodiscard]] bool read_flow_file(const std::string& base, std::string& text);
[[nodiscard]] std::vector<std::string> flow_file_lines(const std::string& text);

// Creates every missing directory of a host path ('/' separated).
[[nodiscard]] bool make_dirs(const std::string& path);

// VeltoLink new-board: the options after the directory.
struct NewBoardOptions {
    std::string dir;
    std::string address;
    std::string hub;
    std::string sysop;
    std::string origin;
    std::string password;
    std::string binkd_outbound;
    std::string owner;  // a user name or id: the board is made that user's
    std::vector<std::string> areas;
};
// 0 when the board was made, else 1 (the reason printed to stderr).
[[nodiscard]] int new_board(const NewBoardOptions& o);

// An area tag VELTO.CFG can hold: 1 to 29 characters, no blank, control
// byte, ';', '[' or '='.
[[nodiscard]] bool is_area_tag(const std::string& tag);
// Writes <dir>/<number>.MES and .TX holding an area's first message (from
// sysop, never exported), never over existing files; false with the path
// and the system's reason in why.
[[nodiscard]] bool write_first_message(const std::string& dir, int number, const std::string& tag,
                                       const std::string& sysop, std::string& why);

// VeltoLink new-area TAG [--number N], in the board directory, under the
// board lock: the area's files with a first message, then its line in
// [Areas] of VELTO.CFG (rewritten whole: temporary, sync, rename). number 0:
// the next free one. 0 when done, else 1 (the reason on stderr).
[[nodiscard]] int new_area(const std::string& tag, int number);
// VELTO.CFG's text with the area line added to its [Areas] section (before
// [Areas:END]; the section is added when there is none).
[[nodiscard]] std::string with_area_line(const std::string& cfg_text, const std::string& tag, int number);

// The length of a file (DOS-shaped name); -1 when there is none.
[[nodiscard]] long long file_size_of(const std::string& dos);

// VeltoLink check, in the board directory, changing nothing: one line per
// problem on standard output (what is wrong and what to do). 0 when there is
// none, 1 otherwise.
[[nodiscard]] int link_check();
// The known key nearest to an unknown one ("" when none is close).
[[nodiscard]] std::string nearest_known_key(const std::string& key);

// A file copied whole to a fresh name that nothing else has: written under a
// temporary name beside the target, synced, then linked. Used when a move
// crosses file systems. false when it could not be done (nothing left behind).
[[nodiscard]] bool copy_file_exclusive(const std::string& from_dos, const std::string& to_dos, bool* exists);
// Copies the rest of in to out: false (errno set) when a read or a write
// failed, or the read ended before in's length (no whole copy).
[[nodiscard]] bool copy_whole(std::FILE* in, std::FILE* out);
// A file's length and a hash of its bytes, "" when it cannot be read: a
// journal names files with it, so that a later file of the same name is
// never taken for the one it meant.
[[nodiscard]] std::string fingerprint(const std::string& dos_path);
// Moves a file to to_dos without ever replacing one: a link when both are on
// one file system, else a copy and then the removal of from.
[[nodiscard]] bool move_file_exclusive(const std::string& from_dos, const std::string& to_dos, bool* exists);

// Fresh file names in a directory: eight hex digits (upper or lower case)
// and ext, counting on from the clock at the first call, so that later files
// sort after earlier ones; never a name in use.
class FreshNames {
public:
    FreshNames(bool upper, const char* ext) : upper_(upper), ext_(ext) {}
    [[nodiscard]] std::string next_in(const std::string& dir);

private:
    bool upper_;
    const char* ext_;
    std::uint32_t next_ = 0;
    bool seeded_ = false;
};

// ---------------------------------------------------------- journals

// VeltoLink in's and out's journals, in the board directory.
constexpr const char* kInJournal = "LINKIN.JNL";
constexpr const char* kOutJournal = "LINKOUT.JNL";
// The failed rounds of bundles that could not be unpacked for a reason of
// ours (a full disk), until they are set aside.
constexpr const char* kInTries = "LINKIN.TRY";

struct JournalRecord {
    char tag = 0;
    std::vector<std::string> fields;
};
// Written whole under a temporary name, synced, then renamed into place.
[[nodiscard]] bool write_journal(const std::string& name, const std::vector<JournalRecord>& records);
// false when there is none; one that is there but cannot be read ends the
// run (read_journal_text).
[[nodiscard]] bool read_journal(const std::string& name, std::vector<JournalRecord>& records);
bool drop_journal(const std::string& name);

// ---------------------------------------------------------- runs

// How a step of VeltoLink in or out, or a part of one, ended.
enum class [[nodiscard]] StepResult {
    clean,     // nothing went wrong
    problems,  // error lines were logged; what could be done was done
    held,      // a stopped run's journal could not be finished (error lines logged): the step must not go on
    waiting,   // a stopped run's hand-over waits for a busy node: the step must not go on, no error
};
// A part's result added to the step's so far: error lines anywhere are the step's problems.
constexpr void add_part(StepResult& step, StepResult part) {
    if (part != StepResult::clean && step == StepResult::clean) step = StepResult::problems;
}
// Whether the step goes on after its journal was finished.
[[nodiscard]] constexpr bool goes_on(StepResult r) { return r == StepResult::clean || r == StepResult::problems; }
// VeltoLink's exit code: 1 once an error line was logged, else 0.
[[nodiscard]] constexpr int exit_code(StepResult r) {
    return r == StepResult::problems || r == StepResult::held ? 1 : 0;
}

// One run of VeltoLink in or out, made from the settings by the driver and
// handed to every part by reference; the settings outlive it. It keeps what
// the step learns as it goes.
struct LinkRun {
    explicit LinkRun(const LinkSettings& s) : settings(s) {}
    LinkRun(LinkSettings&&) = delete;
    LinkRun(const LinkRun&) = delete;
    LinkRun& operator=(const LinkRun&) = delete;

    const LinkSettings& settings;
    // in: names of unpacked packets (a later bundle's sort after an earlier
    // one's) and the counter of the temporaries' names.
    FreshNames packet_names{true, ".PKT"};
    std::uint32_t temp_next = 0;
    // out: fresh names in the spool directories (lower case, as binkd's own
    // files) and what LINKOUT.JNL holds now.
    FreshNames spool_names{false, ".pkt"};
    std::vector<JournalRecord> pending;
};

// Bundles are unpacked into this directory under InboundPath first; all it
// holds is VeltoLink's own.
[[nodiscard]] std::string inbound_work_dir(const LinkSettings& s);

// Finish what a stopped run's journal records: held (or, out, waiting for a
// busy node) when that cannot be done now, and then the step must not go
// on. out also looks at binkd's stale flags here, and keeps the sources it
// cannot settle in LINKOUT.JNL (problems: the step goes on beside them).
[[nodiscard]] StepResult finish_in_journal(LinkRun& run);
[[nodiscard]] StepResult finish_out_journal(LinkRun& run);
// VeltoLink in: bundles of InboundPath unpacked, received files moved to
// AttachPath.
[[nodiscard]] StepResult link_in(LinkRun& run);
// VeltoLink out: packets of OutboundPath and unsent stored netmail of
// MailerOutPath handed to binkd.
[[nodiscard]] StepResult link_out(LinkRun& run);
