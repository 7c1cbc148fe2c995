// VeltoLink check: what a board needs before its rounds can work, looked at
// without changing anything. The programs themselves stay terse on some of
// these (a bad address ends them with exit code 3 and no word, a misspelled
// key is simply not found); here each problem gets one line saying what is
// wrong and what to do.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/address.h"
#include "common/ascii.h"
#include "common/config.h"
#include "common/msgbase.h"
#include "common/packet.h"
#include "common/startup.h"
#include "common/text.h"
#include "common/tracked.h"
#include "link/link.h"
#include "link/trust.h"
#include "link/unpacker.h"
#include "platform/platform.h"
#include "platform/users.h"

namespace {

// The kind of value a key takes: value_of chooses its test by it, and expected names it when a
// mandatory key is missing.
enum class Want { dir, dir_list, log, text, address, origin, password, outbound, number, choice, unpacker };

// One row of the table below. top is looked at only for Want::number and choices only for
// Want::choice, so the other rows leave them at their defaults.
struct KnownKey {
    const char* name;
    Want want;
    std::size_t most;               // characters the programs keep
    bool mandatory;                 // some program stops without it
    std::uint64_t top = 0;          // numbers: the largest allowed (the smallest is 1)
    const char* choices = nullptr;  // choices: the values allowed, '|' between them
    bool repeats = false;           // may stand on several lines
};

// Every key a program of the board reads, in the order the programs read
// them. A new key joins here, or check names it unknown.
const KnownKey kKnownKeys[] = {
    {"LogFile", Want::log, 99, true},
    {"MsgBasePath", Want::dir, 79, true},
    {"OutboundPath", Want::dir, 79, true},
    {"InboundPath", Want::dir, 79, true},
    {"MailerOutPath", Want::dir, 79, true},
    {"AttachPath", Want::dir, 39, true},
    {"SysopName", Want::text, 40, false},
    {"BBSAddress", Want::address, 99, true},
    {"OriginLine", Want::origin, 67, true},
    {"HUBAddress", Want::address, 99, true},
    {"PktPassword", Want::password, 8, false},
    {"LinkHistory", Want::number, 20, false, 0xFFFFFFFFull},
    {"BinkdOutbound", Want::outbound, 120, true},
    {"BinkdZone", Want::number, 20, false, 32767},
    {"Bundle", Want::choice, 10, false, 0, "ZIP|None"},
    {"StaleBinkdFlags", Want::choice, 10, false, 0, "Report|Remove"},
    {"BundleMaxSize", Want::number, 20, false, UINT64_MAX >> 20},
    {"BundleMaxRatio", Want::number, 20, false, 0xFFFFFFFFull},
    {"LocalAttachPath", Want::dir_list, 250, false},
    {"UnpackerTimeout", Want::number, 20, false, 86400},
    {"Unpacker", Want::unpacker, kConfigLineMax, false, 0, nullptr, true},
    {"AllowRoot", Want::choice, 3, false, 0, "Yes|No"},
    {"NewsPassword", Want::text, 120, false},  // velto-nntpd: a crypt(3) hash, set by news-password
};

// Finds a key's row, ignoring case as the repeat test does; null means that the table has no such
// key.
const KnownKey* known_key(const std::string& name) {
    for (const KnownKey& k : kKnownKeys)
        if (ascii::equal_nocase(k.name, name)) return &k;
    return nullptr;
}

// Counts the fewest single-character insertions, deletions and changes that turn a into b,
// ignoring case. One row of the usual table is kept and overwritten for each character of a. Two
// swapped letters cost 2, since a swap is not an edit of its own.
std::size_t edit_distance(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // diag keeps the previous row's value at column j - 1, which the overwriting of row would
        // otherwise lose.
        std::size_t diag = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t up = row[j];
            const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                              std::tolower(static_cast<unsigned char>(b[j - 1]));
            // The three candidates are: drop a character of a, insert one of b, or go on
            // diagonally, which is free when the characters match.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (same ? 0 : 1)});
            diag = up;
        }
    }
    return row[b.size()];
}

// zone:net/node[.point] and nothing else, each number 0 to 32767, the zone
// at least 1. parse_address takes "2:250/10l" as 2:250/10: a typo that
// would go unseen.
bool whole_address(const std::string& v) {
    // Each round reads one number and then the separator that must follow it. In "2:250/10l" the
    // third number ends at 'l', which is neither the end nor a '.', so the address is refused.
    const char* p = v.c_str();
    const char seps[] = {':', '/', '.'};
    for (int part = 0; part < 4; ++part) {
        if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
        long n = 0;
        while (std::isdigit(static_cast<unsigned char>(*p))) {
            n = n * 10 + (*p++ - '0');
            // Tested after every digit, so a long run of digits is refused before n could
            // overflow.
            if (n > 32767) return false;
        }
        if (part == 0 && n == 0) return false;
        // The text may end after the node (part 2) or the point (part 3); "2:250" ends at part 1
        // and is refused.
        if (*p == '\0') return part >= 2;
        // part == 3 is tested first, because seps has no fourth element; nothing may follow a
        // point.
        if (part == 3 || *p != seps[part]) return false;
        ++p;
    }
    return false;
}

// Takes 1 to top, digits only: strtoull alone would also accept blanks and a sign. Twenty digits
// are as many as the largest 64-bit number has, and a twenty-digit value beyond it is caught
// through ERANGE.
bool whole_number(const std::string& v, std::uint64_t top) {
    if (v.empty() || v.size() > 20 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    // strtoull sets errno on overflow but never clears it, so an older ERANGE would refuse a good
    // number.
    errno = 0;
    const unsigned long long n = std::strtoull(v.c_str(), nullptr, 10);
    return errno != ERANGE && n >= 1 && n <= top;
}

// Compares v, ignoring case, with each piece between the bars: "Report|Remove" is tried from
// position 0 up to the bar at 6, then from 7 to the end.
bool one_of(const std::string& v, const char* choices) {
    std::string c = choices;
    for (std::size_t at = 0;;) {
        std::size_t bar = c.find('|', at);
        if (ascii::equal_nocase(c.substr(at, bar == std::string::npos ? std::string::npos : bar - at), v)) return true;
        if (bar == std::string::npos) return false;
        at = bar + 1;
    }
}

std::string choices_text(const char* choices) {
    std::string c = choices;
    std::replace(c.begin(), c.end(), '|', '/');
    return c;
}

// Fills the <...> in the line that a missing mandatory key is told to add. The kinds left to the
// default have no mandatory key in the table.
const char* expected(Want w) {
    switch (w) {
        case Want::dir:
            return "a directory";
        case Want::log:
            return "the log file's name";
        case Want::address:
            return "zone:net/node[.point]";
        case Want::origin:
            return "the text of the board's origin line";
        case Want::outbound:
            return "binkd's outbound directory (its domain line's path)";
        default:
            return "a value";
    }
}

// Runs the checks one after the other over one open VeltoLink configuration. They collect their
// findings in problems_ and notes_, and nothing is printed before all have run. The FILE is
// borrowed: link_check opens and closes it, and it must outlive this object.
class Check {
public:
    // The key lines are read here, which moves the file's position; area_lines rewinds it for its
    // own pass.
    explicit Check(std::FILE* cfg) : cfg_(cfg), lines_(config_key_lines(cfg)), me_(platform::current_user()) {}

    // Returns the exit code: 0 without problems, 1 otherwise. Notes are printed after the problems
    // and do not change the result.
    int run() {
        keys();
        owner();
        std::vector<AreaLine> areas = area_lines();
        area_files(areas);
        board_dirs();
        inbound_packets();
        trash(areas);
        for (const std::string& p : problems_) std::printf("%s\n", p.c_str());
        for (const std::string& n : notes_) std::printf("%s\n", n.c_str());
        if (problems_.empty()) {
            std::printf("The board and %s are in order.\n", kConfigFileName);
            return 0;
        }
        std::printf("%zu problem%s found.\n", problems_.size(), problems_.size() == 1 ? "" : "s");
        return 1;
    }

private:
    // One line of the [Areas] section. number is wider than any valid area number, so that 70000
    // is reported as written and not as a wrapped value.
    struct AreaLine {
        int line = 0;
        std::string tag;
        long long number = 0;
    };

    std::FILE* cfg_;
    std::vector<ConfigKeyLine> lines_;
    long me_;
    std::vector<std::string> problems_;
    std::vector<std::string> notes_;

    void problem(const std::string& p) { problems_.push_back(p); }
    // e is an errno value taken by the caller right after the failure, before another call can
    // change it.
    void unreadable(const std::string& name, int e) { problem(name + " cannot be read (" + std::strerror(e) + ")"); }
    void at_line(const ConfigKeyLine& l, const std::string& p) {
        problem(std::string(kConfigFileName) + " line " + std::to_string(l.line) + ": " + p);
    }
    // The value on the line that find_key_line picks. An absent key and an empty one both come
    // back as an empty string; where the difference matters, keys looks at the line itself.
    std::string value(const char* key) const {
        const ConfigKeyLine* l = find_key_line(lines_, key);
        return l ? l->value : std::string();
    }
    std::string me() const { return platform::user_name(me_); }

    // Two passes: the first goes through the file's lines for unknown and repeated keys, the
    // second through the table for missing keys and bad values. Values are therefore reported in
    // the table's order, not the file's.
    void keys() {
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            const ConfigKeyLine& l = lines_[i];
            const KnownKey* k = known_key(l.key);
            if (!k) {
                std::string near = nearest_known_key(l.key);
                // The addition "so X is not set" appears only if the likely key has no line of its
                // own; otherwise the misspelled line is merely extra.
                std::string unset =
                    !near.empty() && !find_key_line(lines_, near.c_str()) ? ", so " + near + " is not set" : "";
                at_line(l,
                        "unknown key " + l.key +
                            (near.empty() ? ": no program reads it; correct its name or remove it"
                                          : ": did you mean " + near + "? (no program reads " + l.key + unset + ")"));
                continue;
            }
            // Compared by address: find_key_line points into lines_, so a different element means
            // that an earlier line already holds this key. This needs l to be a reference into
            // lines_, not a copy.
            const ConfigKeyLine* first = find_key_line(lines_, k->name);
            if (first != &l && !k->repeats)
                at_line(l, std::string(k->name) + " is set again; only line " + std::to_string(first->line) +
                               " counts: remove one of them");
        }
        for (const KnownKey& k : kKnownKeys) {
            const ConfigKeyLine* l = find_key_line(lines_, k.name);
            // For a key that may repeat, each of its lines has its value tested; for the others
            // only the line that counts is tested, as the first pass has already named the rest.
            if (l && k.repeats) {
                for (const ConfigKeyLine& each : lines_)
                    if (ascii::equal_nocase(each.key, k.name)) value_of(k, each);
                continue;
            }
            // An optional key that is missing is no problem, so nothing is said.
            if (!l) {
                if (k.mandatory)
                    problem(std::string(kConfigFileName) + ": " + k.name + " is missing: add a line " + k.name +
                            " = <" + expected(k.want) + ">");
                continue;
            }
            value_of(k, *l);
        }
    }

    // Tests one value in a fixed order: the answer "Ask" first, then the length, then what the
    // key's kind demands. The first two return early, so that a value to be typed in later or one
    // that is too long gets no second complaint.
    void value_of(const KnownKey& k, const ConfigKeyLine& l) {
        const std::string& v = l.value;
        if (ascii::equal_nocase(v, "Ask")) {
            // Under cron or a timer nobody answers: the run would stop there
            // (or, for a key that may be empty, go on without it).
            if (!platform::input_is_terminal())
                at_line(l, std::string(k.name) +
                               " = Ask, but nobody is at the console to answer (cron, a timer): "
                               "write the value into " +
                               kConfigFileName);
            return;
        }
        std::size_t most = k.most;
        // The origin text and the board's address share 67 characters. With BBSAddress 2:250/101,
        // which has 9, the text may have 58; an address of 67 or more leaves 0.
        if (k.want == Want::origin) {
            const std::size_t address = value("BBSAddress").size();
            most = address < 67 ? 67 - address : 0;
        }
        if (v.size() > most) {
            at_line(l, std::string(k.name) + " has " + std::to_string(v.size()) + " characters, the programs keep " +
                           std::to_string(most) + ": shorten it");
            return;
        }
        switch (k.want) {
            case Want::address:
                // The strict test decides; parse_address is then called only to tell the sysop
                // what the programs would make of the value, such as 2:250/10 for "2:250/10l".
                if (!whole_address(v)) {
                    NetAddress a;
                    std::string read = parse_address(v.c_str(), a)
                                           ? "the programs would take it as " + std::to_string(a.zone) + ":" +
                                                 std::to_string(a.net) + "/" + std::to_string(a.node) +
                                                 (a.point ? "." + std::to_string(a.point) : std::string())
                                           : "the programs stop on it with exit code 3 and no message";
                    at_line(l, std::string(k.name) + " " + v + " is not an address zone:net/node[.point] (" + read +
                                   "): write it whole, e.g. 2:250/101");
                }
                break;
            case Want::number:
                // An empty value fails here, unlike an empty choice, path or log name, which the
                // cases below let through.
                if (!whole_number(v, k.top))
                    at_line(l, std::string(k.name) + " " + v + " is not a whole number from 1 to " +
                                   std::to_string(k.top) + ": correct it");
                break;
            case Want::choice:
                if (!v.empty() && !one_of(v, k.choices))
                    at_line(l, std::string(k.name) + " " + v + " is not one of " + choices_text(k.choices) +
                                   ": correct it");
                break;
            case Want::dir:
                if (!v.empty()) directory(l, v, "");
                break;
            case Want::outbound:
                if (v.empty())
                    at_line(l, "BinkdOutbound is empty: give binkd's outbound directory (its domain line's path)");
                else
                    directory(l, v, " (VeltoLink out never makes it: a mistyped one would hide the mail from binkd)");
                break;
            case Want::log:
                if (!v.empty()) log_file(l, v);
                break;
            case Want::dir_list:
                // Only read from: there is all they need to be.
                for (std::size_t i = 0; i < v.size();) {
                    // Paths are divided by single blanks. Two blanks in a row give an empty piece,
                    // which is skipped, and a path with a blank in it is seen as two.
                    std::size_t j = std::min(v.find(' ', i), v.size());
                    const std::string d = v.substr(i, j - i);
                    if (!d.empty() && !platform::directory_exists(d))
                        at_line(l, l.key + " " + d + ": no such directory: make it, or correct the path");
                    i = j + 1;
                }
                break;
            // 0044 is the read permission of group and others: mode 0600 passes, 0640 and 0644 do
            // not.
            case Want::password:
                // Anyone who can read the file can sign packets as the board.
                if (!v.empty() && (platform::permissions_of(kConfigFileName) & 0044) != 0)
                    at_line(l, std::string("PktPassword is set, and every user may read ") + kConfigFileName +
                                   ": chmod 600 " + kConfigFileName);
                break;
            // The line is parsed first and the program looked for only if that worked, because
            // u.command comes from the parse. The braces give u and why a scope of their own
            // inside the switch.
            case Want::unpacker: {
                Unpacker u;
                std::string why;
                if (!parse_unpacker(v, u, why))
                    at_line(l, "Unpacker " + v + ": " + why + ": correct it");
                else if (!platform::can_run(u.command.front()))
                    at_line(l, "Unpacker " + u.name + ": " + u.command.front() +
                                   " is not installed (or not on PATH): install it, or give its full path");
                break;
            }
            // Plain text has no form to test beyond the length checked above.
            default:
                break;
        }
    }

    // A directory the programs write to: there, and writable by whoever runs now.
    void directory(const ConfigKeyLine& l, const std::string& v, const std::string& why_there) {
        // A path such as C:\FIDO\IN needs the variable VELTO_DRIVE_C, and "c:" asks for the same
        // one. Without it the check stops here, since a message about a missing directory would
        // hide the real cause.
        if (v.size() >= 2 && v[1] == ':' && std::isalpha(static_cast<unsigned char>(v[0]))) {
            std::string var =
                std::string("VELTO_DRIVE_") + static_cast<char>(std::toupper(static_cast<unsigned char>(v[0])));
            if (!std::getenv(var.c_str())) {
                at_line(l, l.key + " " + v + " names the drive " + v.substr(0, 2) + ", which means nothing here: set " +
                               var + " to its directory, or write the path without the drive");
                return;
            }
        }
        // platform::writable returns the reason as text, empty when writing is possible. An empty
        // reason for something that is not a directory means that a writable file stands there,
        // hence "not a directory".
        if (!platform::directory_exists(v)) {
            std::string why = platform::writable(v);
            at_line(l, l.key + " " + v + ": no such directory (" + (why.empty() ? "not a directory" : why) +
                           "): make it, or correct the path" + why_there);
            return;
        }
        std::string why = platform::writable(v);
        if (!why.empty())
            at_line(l, l.key + " " + v + " cannot be written by " + me() + " (" + why + "): chown -R " + me() + " " +
                           v + ", or run the programs as its owner");
    }

    // The log need not exist yet. Its directory must, and if the file is absent it is the
    // directory that has to be writable, so that the first run can create the log.
    void log_file(const ConfigKeyLine& l, const std::string& v) {
        std::string host = platform::host_path(v, true);
        std::string dir = platform::host_parent(host);
        if (!platform::directory_exists(dir)) {
            at_line(l, "LogFile " + v + ": its directory " + dir + " is not there (" + platform::writable(dir) +
                           "): make it, or correct the path");
            return;
        }
        std::string why = platform::file_exists(v) ? platform::writable(v) : platform::writable(dir);
        if (!why.empty())
            at_line(l, "LogFile " + v + " cannot be written by " + me() + " (" + why + "): chown " + me() + " " + v +
                           ", or run the programs as its owner");
    }

    // Looks for an entry under the board's directory that belongs to somebody else than the user
    // running the check. The advice differs by who that is: root is told to run as the owner,
    // anyone else to have the files handed over.
    void owner() {
        std::string dir, path;
        long owner = -1;
        if (!platform::foreign_entry(".", me_, {kConfigFileName}, &dir, &path, &owner)) return;
        const std::string theirs = platform::user_name(owner);
        if (me_ == 0) {
            // Only root can be excused by AllowRoot; for another user a foreign entry is always a
            // problem.
            if (ascii::equal_nocase(value("AllowRoot"), "Yes")) return;
            problem(path + " belongs to " + theirs + ", but this is root: run the programs as " + theirs +
                    " (root's runs stop, unless " + kConfigFileName + " says AllowRoot = Yes)");
        } else {
            // The alternative of running the programs as the owner is left out when the owner is
            // root.
            problem(path + " belongs to " + theirs + ", not to " + me() + " who runs this: as root, chown -R " + me() +
                    " " + dir + (owner == 0 ? std::string() : " (or run the programs as " + theirs + ")"));
        }
    }

    // The [Areas] lines as the programs read them ("%s %d"), with their numbers.
    std::vector<AreaLine> area_lines() {
        // Collects the lines between [Areas] and [Areas:END], or the end of the file, with their
        // line numbers for the messages. Ranges and clashes are left to area_files.
        std::vector<AreaLine> out;
        // The constructor has already read through this stream, so the pass has to start again
        // from the top.
        std::rewind(cfg_);
        char line[kConfigLineMax + 1];
        bool in = false, seen = false;
        for (int n = 1; read_config_line(cfg_, line) >= 0; ++n) {
            char* text = line;
            if (n == 1 && std::strncmp(text, "\xEF\xBB\xBF", 3) == 0) text += 3;
            char word[100] = {};
            long long number = 0;
            // got is the number of fields read: below 1 for a blank line, 1 for a word without a
            // number, 2 for a tag with its number.
            int got = std::sscanf(text, "%99s %lld", word, &number);
            if (got < 1) continue;
            if (!in) {
                if (ascii::equal_nocase(word, "[Areas]") && !seen) in = seen = true;
                continue;
            }
            if (ascii::equal_nocase(word, "[Areas:END]")) break;
            // A line without a number, or with 0, is passed over silently. Negative and oversized
            // numbers are kept, so that area_files can report them.
            if (got < 2 || number == 0) continue;
            std::string tag = word;
            // Two tags that differ only after the 29th character become equal here, and area_files
            // then reports the second as listed again.
            if (tag.size() > 29) tag.resize(29);
            out.push_back({n, tag, number});
        }
        if (!seen)
            problem(std::string(kConfigFileName) +
                    " has no [Areas] section: VeltoIn stops without one; "
                    "VeltoLink new-area NETMAIL adds it");
        return out;
    }

    // An empty MsgBasePath is left empty and not passed to make_path.
    std::string base() const {
        std::string b = value("MsgBasePath");
        if (!b.empty()) make_path(b);
        return b;
    }

    // Checks each area for its number, then for a clash with an earlier line, then for its files.
    // An area that fails one step skips the later ones, so it gets one problem line at most.
    void area_files(const std::vector<AreaLine>& areas) {
        std::string b = value("MsgBasePath");
        // If the message base directory is missing, keys has already said so; without this flag
        // every area would add a complaint about its files.
        const bool base_there = b.empty() || platform::directory_exists(b);
        b = base();
        bool netmail = false, trash = false;
        for (std::size_t i = 0; i < areas.size(); ++i) {
            const AreaLine& a = areas[i];
            const std::string where =
                std::string(kConfigFileName) + " line " + std::to_string(a.line) + ": area " + a.tag;
            // Noted before the number is judged, so a NETMAIL or TRASH line with a bad number is
            // reported for that and not also as missing.
            netmail = netmail || ascii::equal_nocase(a.tag, "NETMAIL");
            trash = trash || ascii::equal_nocase(a.tag, "TRASH");
            if (a.number < 1 || a.number > 32767) {
                problem(where + " has the number " + std::to_string(a.number) +
                        ", which the programs skip: give it a number from 1 to 32767");
                continue;
            }
            bool again = false;
            // Compares with earlier lines only, so of two clashing lines the later one is named,
            // and the loop stops at the first clash.
            for (std::size_t j = 0; j < i && !again; ++j) {
                if (ascii::equal_nocase(areas[j].tag, a.tag)) {
                    problem(where + " is listed again; only line " + std::to_string(areas[j].line) +
                            " counts: remove one of them");
                    again = true;
                } else if (areas[j].number == a.number) {
                    problem(where + " has the number " + std::to_string(a.number) + " of " + areas[j].tag + " (line " +
                            std::to_string(areas[j].line) + "): give it a free number");
                    again = true;
                }
            }
            if (again || !base_there) continue;
            const std::string mes = area_file_name(b, a.number, ".MES"), tx = area_file_name(b, a.number, ".TX");
            // file_size_of gives a negative number for a missing file and 0 for an empty one,
            // which the messages below tell apart.
            const long long mes_size = file_size_of(mes), tx_size = file_size_of(tx);
            const std::string make = ": VeltoLink new-area " + a.tag + " makes its files and first message";
            // Both files missing or empty means an area never set up, so new-area is the cure. If
            // just one side is unusable, mail may still be there: an empty .MES beside a filled
            // .TX goes to the second branch, which advises a backup first.
            if (mes_size <= 0 && tx_size <= 0)
                problem(where + ": " + mes + (mes_size < 0 ? " is missing" : " is empty") +
                        " (its mail fails every round)" + make);
            else if (mes_size < static_cast<long long>(kMessageHeaderSize) || tx_size < 0)
                problem(where + ": " + (tx_size < 0 ? tx + " is missing" : mes + " holds no whole message") +
                        " (its mail fails every round): restore the area from a backup, or remove both files and "
                        "run VeltoLink new-area " +
                        a.tag);
        }
        // With no areas listed at all this would add nothing useful, so both of these hints wait
        // until at least one area is there.
        if (!areas.empty() && !netmail)
            problem(std::string(kConfigFileName) +
                    ": no NETMAIL area: netmail for the board's users goes to TRASH or is lost; "
                    "VeltoLink new-area NETMAIL adds it");
        if (!areas.empty() && !trash)
            problem(
                std::string(kConfigFileName) +
                ": no TRASH area: echomail of areas not listed is dropped unseen; VeltoLink new-area TRASH adds it");
    }

    // Fills just the path fields of a LinkSettings and leaves the comparison of the directories to
    // check_board_dirs, whose every message becomes a problem. The values are taken as they stand,
    // since keys has already judged each one alone.
    void board_dirs() {
        LinkSettings s;
        auto path = [&](const char* key) {
            std::string p = value(key);
            if (!p.empty()) make_path(p);
            return p;
        };
        s.log_file = value("LogFile");
        s.inbound_path = path("InboundPath");
        s.outbound_path = path("OutboundPath");
        s.mailer_out_path = path("MailerOutPath");
        s.attach_path = path("AttachPath");
        s.binkd_outbound = value("BinkdOutbound");
        std::vector<std::string> mixed;
        if (!check_board_dirs(s, &mixed))
            for (const std::string& m : mixed) problem(std::string(kConfigFileName) + ": " + m);
    }

    // VeltoIn passes over packets for another address without a word (a
    // mistyped BBSAddress keeps every packet waiting): name them.
    void inbound_packets() {
        NetAddress board;
        std::string inbound = value("InboundPath");
        // Without a readable board address there is nothing to compare with, and a missing inbound
        // directory holds no packets; keys reports both. An empty InboundPath is not refused: the
        // search pattern is then just "*.PKT".
        if (!parse_address(value("BBSAddress").c_str(), board) ||
            (!inbound.empty() && !platform::directory_exists(inbound)))
            return;
        if (!inbound.empty()) make_path(inbound);
        for (const platform::FoundFile& f : platform::find_files(inbound + "*.PKT")) {
            platform::FileError err = platform::FileError::none;
            std::FILE* in = platform::open_file(inbound + f.name, "rb", &err);
            if (!in) {
                // Gone meanwhile, or held by the mailer: nothing to say.
                if (err != platform::FileError::not_found && err != platform::FileError::path_not_found &&
                    err != platform::FileError::sharing)
                    unreadable(inbound + f.name, errno ? errno : EIO);
                continue;
            }
            std::uint8_t raw[kPacketHeaderSize];
            const platform::ReadResult r = platform::read_stream(in, raw, sizeof raw);
            // Short of a header the file had: no end of it, but a read that failed.
            int e = r.failed() ? errno : !r.whole() && f.size >= sizeof raw ? EIO : 0;
            // The stream is closed in every case, as the call stands before the test of e; an
            // error from closing counts only if the read had none.
            if (!platform::close_read_stream(in) && !e) e = errno ? errno : EIO;
            if (e) {
                unreadable(inbound + f.name, e);
                continue;
            }
            if (!r.whole()) continue;  // still arriving, perhaps
            const PacketHeader h = decode_packet_header(std::span<const std::uint8_t, kPacketHeaderSize>(raw));
            // The header's words are read as signed 16-bit numbers to match NetAddress, so ffff
            // compares as -1. The point is not compared: a packet for the board's node passes
            // whatever point it names.
            const int zone = static_cast<std::int16_t>(h.destZone), net = static_cast<std::int16_t>(h.destNet),
                      node = static_cast<std::int16_t>(h.destNode);
            if (zone == board.zone && net == board.net && node == board.node) continue;
            problem(inbound + f.name + " is addressed to " + std::to_string(zone) + ":" + std::to_string(net) + "/" +
                    std::to_string(node) + ", not to BBSAddress " + value("BBSAddress") +
                    ": VeltoIn leaves it; correct BBSAddress, or move the packet away");
        }
    }

    // Echomail of areas the board does not carry waits in TRASH under its
    // AREA: line; the sysop may want some of those areas. Not a fault.
    void trash(const std::vector<AreaLine>& areas) {
        auto it = std::find_if(areas.begin(), areas.end(),
                               [](const AreaLine& a) { return ascii::equal_nocase(a.tag, "TRASH"); });
        // area_files has already reported a missing TRASH area or a number out of range.
        if (it == areas.end() || it->number < 1 || it->number > 32767) return;
        const std::string b = base();
        // A missing file is not reported here, because area_files looks at the area's files
        // itself; any other failure to open becomes a problem.
        auto open = [&](const std::string& name) {
            platform::FileError err = platform::FileError::none;
            std::FILE* f = platform::open_file(name, "rb", &err);
            if (!f && err != platform::FileError::not_found && err != platform::FileError::path_not_found)
                unreadable(name, errno ? errno : EIO);
            return f;
        };
        std::FILE* mes = open(area_file_name(b, it->number, ".MES"));
        // The text file is opened only if the headers could be, so one fault does not bring two
        // messages.
        std::FILE* tx = mes ? open(area_file_name(b, it->number, ".TX")) : nullptr;
        std::map<std::string, int> tags;
        if (mes && tx) {
            // The division drops a partial record at the end of .MES. The loop therefore asks only
            // for records that the length promises, and a short read inside it is a real fault.
            const std::uint64_t records = file_length(mes) / kMessageHeaderSize, tx_length = file_length(tx);
            std::uint8_t rec[kMessageHeaderSize];
            for (std::uint64_t i = 0; i < records; ++i) {
                // The tags counted so far are true; a read error says so rather than pass for the end.
                const platform::ReadResult r = platform::read_stream(mes, rec, sizeof rec);
                if (!r.whole()) {
                    unreadable(area_file_name(b, it->number, ".MES"), r.failed() && errno ? errno : EIO);
                    break;
                }
                MessageHeader h = decode_message_header(std::span<const std::uint8_t, kMessageHeaderSize>(rec));
                // A message without text has first_block 0, and skipping it also keeps the
                // subtraction below from wrapping round.
                if (h.deleted_flag == 'Y' || h.deleted_flag == 'y' || h.first_block == 0) continue;
                std::uint8_t block[kTextBlockSize];
                // Blocks are numbered from 1, so block 3 starts at 2 * kTextBlockSize. The sum is
                // done in 64 bits so that a high block number cannot overflow.
                const std::uint64_t at = (std::uint64_t{h.first_block} - 1) * kTextBlockSize;
                const platform::ReadResult t = platform::read_at(tx, at, block, sizeof block);
                // A short read is a fault only if the file's length says that the whole block is
                // there; a block that reaches past the end is left to the next test.
                if (t.failed() || (!t.whole() && at + sizeof block <= tx_length)) {
                    unreadable(area_file_name(b, it->number, ".TX"), t.failed() && errno ? errno : EIO);
                    break;
                }
                if (!t.whole()) continue;  // a block past the end: the message base is damaged
                char line[kTextBlockSize + 1] = {};
                text_block_line(block, line);
                // Only the line taken from the message's first block is looked at, so an AREA:
                // further down does not count.
                if (std::strncmp(line, "AREA:", 5) != 0) continue;
                std::string tag = line + 5;
                // The tag ends at the first blank, tab or line end. With a blank straight after
                // "AREA:" it is empty and the message is not counted.
                tag = tag.substr(0, tag.find_first_of(" \t\r\n"));
                if (tag.empty()) continue;
                // Upper case makes "Fido.Test" and "FIDO.TEST" one area; the map also puts the
                // notes in order of tag.
                ++tags[ascii::to_upper(tag)];
            }
        }
        if (mes) std::fclose(mes);
        if (tx) std::fclose(tx);
        // The tags come out of message text, so they go through console_safe before they are
        // shown.
        for (const auto& [tag, count] : tags)
            notes_.push_back("TRASH holds " + std::to_string(count) + (count == 1 ? " message" : " messages") + " of " +
                             console_safe(tag) + ": to carry that area, VeltoLink new-area " + console_safe(tag) +
                             " (mail from then on is filed there)");
    }

};

}  // namespace

// Returns the table's key with the fewest edits from the given one, or an empty string if even
// that is too far off. The limit is a quarter of the length but at least 2: "BundelMaxSize" has 13
// characters, so 3 edits are allowed, and it is 2 away from BundleMaxSize. On a tie the key
// earlier in the table wins.
std::string nearest_known_key(const std::string& key) {
    std::string best;
    std::size_t best_d = SIZE_MAX;
    for (const KnownKey& k : kKnownKeys) {
        std::size_t d = edit_distance(key, k.name);
        if (d < best_d) best_d = d, best = k.name;
    }
    // Close enough to be a typo: a few edits, fewer for short names.
    return best_d <= std::max<std::size_t>(2, key.size() / 4) ? best : std::string();
}

// Entry point of the check; its result is the exit code, 1 also when the configuration cannot be
// opened. It opens the file by its bare name, so it has to be run in the board's directory.
int link_check() {
    clear_open_files();
    std::string name = kConfigFileName;
    // Cleared so that the message cannot show an error left by an earlier call; if opening fails
    // without setting errno, ENOENT stands in.
    errno = 0;
    std::FILE* cfg = open_tracked(name, "rt");
    if (!cfg) {
        std::printf("%s: cannot be read (%s): run VeltoLink check in the board's directory\n", kConfigFileName,
                    std::strerror(errno ? errno : ENOENT));
        return 1;
    }
    // The temporary Check is gone at the end of this statement, so the stream it borrowed can be
    // closed next.
    int rc = Check(cfg).run();
    close_tracked(cfg);
    return rc;
}
