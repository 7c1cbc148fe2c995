// VeltoLink new-board: an empty board to start a live one from. Directories,
// a commented VELTO.CFG, and the areas NETMAIL, TRASH and those named, each
// holding the one first message an area needs before mail can be filed.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "common/address.h"
#include "common/ascii.h"
#include "common/msgbase.h"
#include "link/link.h"
#include "platform/platform.h"
#include "platform/users.h"

namespace {

// Falls back to EIO when errno is 0, so a message never ends in a "success" text after a failure
// that set no code. The callers clear errno before they start, which keeps an older error from
// being reported as theirs.
std::string system_error() { return std::strerror(errno ? errno : EIO); }

// Returns 1 so that new_board can print its reason and leave in one statement.
int refuse(const std::string& why) {
    std::fprintf(stderr, "VeltoLink new-board: %s\n", why.c_str());
    return 1;
}

// Creates a file and never replaces one: the x in the mode makes the open fail when the path
// exists. On failure why names the path and the system's reason.
bool write_new(const std::string& path, const std::uint8_t* data, std::size_t n, std::string& why) {
    platform::FileError err = platform::FileError::none;
    errno = 0;
    std::FILE* f = platform::open_file(path, "wx", &err);
    if (!f) {
        why = "cannot create " + path + ": " + system_error();
        return false;
    }
    bool ok = platform::write_stream(f, data, n) == n;
    // The call stands left of && ok so that it runs even after a failed write. The same holds for
    // fclose below: the stream is closed on every path, and one failed step is enough to make the
    // result false.
    ok = platform::flush_to_disk(f) && ok;
    ok = std::fclose(f) == 0 && ok;
    if (!ok) why = "cannot write " + path + ": " + system_error();
    return ok;
}

// Writes the text's bytes as they are, without a closing NUL.
bool write_new(const std::string& path, const std::string& text, std::string& why) {
    return write_new(path, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), why);
}

// Makes a directory and its missing parents; the ones made are added to made
// (the first of them first). The system's reason in why when it fails.
bool make_dir_noting(const std::string& path, std::vector<std::string>& made, std::string& why) {
    std::vector<std::string> missing;
    // Walks up from the full path to the first directory that exists, so missing is filled deepest
    // first. With only "a" present, "a/b/c" gives a/b/c, then a/b. A bare name or a child of the
    // root is still added before the break. An empty path adds nothing and succeeds.
    for (std::string p = path; !p.empty() && !platform::directory_exists(p);) {
        missing.push_back(p);
        std::size_t cut = p.find_last_of('/');
        if (cut == std::string::npos || cut == 0) break;
        p = p.substr(0, cut);
    }
    // Backwards, because a parent has to exist before its child can be made: a/b, then a/b/c.
    // After a failure made still names the directories that were created before it.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        errno = 0;
        if (platform::make_directory(*it) != platform::FileError::none) {
            why = "cannot create " + *it + ": " + system_error();
            return false;
        }
        made.push_back(*it);
    }
    return true;
}

// The directory that holds path ("." for a bare name).
std::string parent_of(const std::string& path) {
    // "/var/spool/ftn/outb" gives "/var/spool/ftn", and "/outb" gives "/" rather than an empty
    // string.
    std::size_t cut = path.find_last_of('/');
    if (cut == std::string::npos) return ".";
    return cut == 0 ? "/" : path.substr(0, cut);
}

}  // namespace

// Fills one text block and one header that points to it, encodes both to their fixed sizes and
// writes them as <number>.MES and <number>.TX in dir. Existing files are not overwritten. If the
// .MES cannot be created, the .TX is not attempted.
bool write_first_message(const std::string& dir, int number, const std::string& tag, const std::string& sysop,
                         std::string& why) {
    std::time_t now = platform::now();
    std::tm t = platform::local_time(now);
    char date[40], time[40];
    // Month first. tm_mon counts from 0 and tm_year from 1900, so 5 March 2024 (2, 5, 124) becomes
    // "03-05-24".
    std::snprintf(date, sizeof date, "%02d-%02d-%02d", t.tm_mon + 1, t.tm_mday, t.tm_year % 100);
    std::snprintf(time, sizeof time, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);

    TextBlock block;
    std::string line = "Area " + tag + " opened.";
    // set_field_text fills the array and returns the length, which is kept in a field of its own.
    // Text and length must be set together, here and for each header field below.
    block.length = set_field_text(line, block.text.data(), block.text.size());
    MessageHeader h;
    h.from_len = set_field_text(sysop, h.from_name.data(), h.from_name.size());
    h.to_len = set_field_text("All", h.to_name.data(), h.to_name.size());
    h.private_flag = 'N';
    h.date_len = set_field_text(date, h.date.data(), h.date.size());
    h.time_len = set_field_text(time, h.time.data(), h.time.size());
    // The .TX file gets a single block, so the text both begins and ends in block 1. Blocks are
    // numbered from 1 here, as is the message itself.
    h.first_block = 1;
    h.last_block = 1;
    h.subject_len = set_field_text(tag + " opened", h.subject.data(), h.subject.size());
    h.deleted_flag = 'N';
    h.flag_163 = 'N';
    h.flag_166 = 'Y';
    h.flag_170 = 'N';
    h.export_flag = 'N';
    h.msg_number = 1;
    std::uint8_t mes[kMessageHeaderSize], tx[kTextBlockSize];
    // The span's size is part of its type: a buffer of any other size than the encoder expects
    // does not compile.
    encode_message_header(h, std::span<std::uint8_t, kMessageHeaderSize>(mes));
    encode_text_block(block, std::span<std::uint8_t, kTextBlockSize>(tx));
    std::string base = dir + "/" + std::to_string(number);
    return write_new(base + ".MES", mes, sizeof mes, why) && write_new(base + ".TX", tx, sizeof tx, why);
}

namespace {

// Builds the whole configuration as one string. Values go in unescaped, so new_board has to refuse
// characters that would break a line before it calls this. The directory names written here must
// match those new_board creates.
std::string config_text(const NewBoardOptions& o, const std::vector<std::string>& tags) {
    std::string c;
    c += "; VELTO.CFG of " + o.address + ", fed by its hub " + o.hub + " (made by VeltoLink new-board).\n";
    c += ";\n; VeltoIn, VeltoOut and VeltoLink read this file from the current directory,\n";
    c += "; so run them from the board's directory. Key = value; everything from a\n";
    c += "; semicolon on is a comment; paths are relative to this directory or absolute.\n";
    c += "; The most characters a value may have is given in parentheses.\n\n";
    c += "; The log all three programs append to. (99)\nLogFile       = VELTO.LOG\n\n";
    c += "; The message base: <n>.MES, <n>.TX and <n>.LNK per area. (79)\nMsgBasePath   = MSGBASE\n\n";
    c += "; VeltoOut's packets for the hub; VeltoLink out hands them to binkd. (79)\nOutboundPath  = OUTBOUND\n\n";
    c += "; binkd's inbound: VeltoLink in unpacks bundles here, VeltoIn imports *.PKT. (79)\n";
    c += "InboundPath   = INBOUND\n\n";
    c += "; Stored netmail (*.MSG): for the sysop (read it with velto-dump msg), and\n";
    c += "; netmail that VeltoLink out packs for the board's points or the hub. (79)\n";
    c += "MailerOutPath = MAILER\n\n";
    c += "; Received attached files: VeltoLink in moves them here from the inbound. (39)\n";
    c += "AttachPath    = FILES\n\n";
    c += "; Netmail to this name is handed to MailerOutPath for the sysop. (40)\n";
    c += "SysopName     = " + o.sysop + "\n\n";
    c += "; The board's address and its hub, zone:net/node[.point]. (99)\n";
    c += "BBSAddress    = " + o.address + "\nHUBAddress    = " + o.hub + "\n\n";
    c += "; Origin line of every message the board sends (the address is added). (67\n";
    c += "; minus the length of BBSAddress)\nOriginLine    = " + o.origin + "\n\n";
    c += "; Packet password agreed with the hub; empty for none. Never logged. (8)\n";
    c += "PktPassword   = " + o.password + "\n\n";
    c += "; VeltoLink: binkd's outbound directory (the path of its \"domain\" line) and\n";
    c += "; that domain's zone; Bundle = ZIP sends ARCmail bundles instead of packets.\n";
    c += "BinkdOutbound = " + o.binkd_outbound + "\n";
    // atoi stops at the colon, which leaves the zone: "2:280/464" gives 2.
    c += "BinkdZone     = " + std::to_string(std::atoi(o.address.c_str())) + "\n";
    c += "Bundle        = None\n";
    c += "; Limits against archive bombs: MiB one bundle may unpack to, and times its size.\n";
    c += ";BundleMaxSize  = 256\n;BundleMaxRatio = 200\n";
    c += "; Bundles of archivers libarchive does not read, unpacked by their own\n";
    c += "; programs (apt install arj arc): name, first bytes in hex, command.\n";
    // This is appended, not used as a format string, so the percent signs reach the file as typed.
    c += ";Unpacker = ARJ 60EA arj e -y %a %d/\n;Unpacker = ARC 1A arc x %a\n";
    c += "; More directories whose files netmail written on the board may attach.\n";
    c += ";LocalAttachPath = /srv/files\n";
    c += "; A busy flag of binkd's whose binkd is gone: Report (an error line) or Remove.\n";
    c += ";StaleBinkdFlags = Report\n\n";
    c += "; The message areas: tag and number. NETMAIL gets netmail, TRASH echomail of\n";
    c += "; areas not listed. Every area needs its files and a first message before\n";
    c += "; mail can be filed into it: add one with VeltoLink new-area TAG.\n";
    c += "[Areas]\n";
    // An area's number is its place in tags plus one. new_board numbers the message files by the
    // same rule, and the two must stay in step or a tag would point to another area's files.
    for (std::size_t i = 0; i < tags.size(); ++i) {
        std::string line = tags[i];
        // Pads the tag to 14 columns, but always with at least one blank before the number:
        // NETMAIL (7) is filled up to 14, while a tag of 29 characters becomes 30.
        line.resize(std::max<std::size_t>(line.size() + 1, 14), ' ');
        c += line + std::to_string(i + 1) + "\n";
    }
    c += "[Areas:END]\n";
    return c;
}

}  // namespace

// Checks all options before it touches the disk, then makes the directories, the first messages
// and the configuration, and hands over ownership last. Returns 0, or 1 after a printed reason.
int new_board(const NewBoardOptions& given) {
    NewBoardOptions o = given;
    NetAddress a, h;
    // The parsed addresses are not used further. Parsing is only the test, and the text as given
    // goes into the configuration.
    if (!parse_address(o.address.c_str(), a)) return refuse("--address " + o.address + " is not zone:net/node");
    if (!parse_address(o.hub.c_str(), h)) return refuse("--hub " + o.hub + " is not zone:net/node");
    if (o.sysop.size() > 40) return refuse("--sysop is longer than 40 characters");
    if (o.password.size() > 8) return refuse("--password is longer than 8 characters");
    // The default has to be set before the checks below, since it is built from the sysop's name
    // and must pass them too.
    if (o.origin.empty()) o.origin = o.sysop + "'s board";
    // Origin and address share 67 characters: "2:280/464" takes 9 and leaves 58 for the origin.
    if (o.origin.size() + o.address.size() > 67) return refuse("--origin is too long for one origin line");
    // After the default, trailing slashes are cut. With "/x/outb/" parent_of would return
    // "/x/outb", and binkd's other directories would land inside the outbound instead of beside
    // it. A lone "/" is kept.
    if (o.binkd_outbound.empty()) o.binkd_outbound = "/var/spool/ftn/outb";
    while (o.binkd_outbound.size() > 1 && o.binkd_outbound.back() == '/') o.binkd_outbound.pop_back();
    // A line break in a value would turn the rest of it into a configuration line of its own.
    for (const std::string* v : {&o.sysop, &o.origin, &o.password, &o.binkd_outbound})
        if (v->find_first_of(";\"\r\n") != std::string::npos)
            return refuse("values cannot hold ; or \" (VELTO.CFG cuts them there)");

    // Whose the board is decided before anything is made: a board left to
    // root is one that binkd and cron (as the board's user) cannot write.
    long owner = -1, group = -1;
    // Root may name any existing user, others only themselves. owner stays or becomes -1 when
    // there is nothing to hand over, which skips the change_owner loop at the end.
    if (!o.owner.empty()) {
        if (!platform::find_user(o.owner, &owner, &group)) return refuse("--owner " + o.owner + ": no such user");
        const long me = platform::current_user();
        if (me != 0 && owner != me)
            return refuse("--owner " + o.owner + ": only root can make a board for another user (this run is " +
                          platform::user_name(me) + "'s)");
        if (me != 0) owner = -1;  // the board is the running user's anyway
    }

    // These two come first and so always get numbers 1 and 2; the first named area is 3. As they
    // are in the list already, the duplicate check, which ignores case, also refuses an area
    // called "trash".
    std::vector<std::string> tags = {"NETMAIL", "TRASH"};
    for (const std::string& t : o.areas) {
        if (!is_area_tag(t))
            return refuse("area tag \"" + t + "\" must be 1 to 29 characters without blanks, ; [ or =");
        for (const std::string& have : tags)
            if (ascii::to_upper(have) == ascii::to_upper(t)) return refuse("area " + t + " is named twice");
        tags.push_back(t);
    }

    const std::string& d = o.dir;
    // Either of the two is enough to count as a board. The test must come before the first
    // directory is made.
    if (platform::file_exists(d + "/VELTO.CFG") || platform::directory_exists(d + "/MSGBASE"))
        return refuse(d + " holds a board already; nothing changed");
    // Collects the paths that change_owner goes through at the end, so everything created from
    // here on has to be added to it.
    std::vector<std::string> made;
    std::string why;
    if (!make_dir_noting(d, made, why)) return refuse(why);
    // A board directory that was there already keeps its owner; what is made
    // inside it is handed over below all the same.
    if (made.empty()) made.push_back(d);
    for (const char* sub : {"MSGBASE", "INBOUND", "OUTBOUND", "MAILER", "FILES"})
        if (!make_dir_noting(d + "/" + sub, made, why)) return refuse(why);
    // binkd's outbound (VeltoLink out never makes it: a mistyped one must
    // show) and the two receiving directories binkd needs, beside it.
    const std::string spool = parent_of(o.binkd_outbound);
    // The order matters: the closing messages pick outbound, inbound and temporary directory by
    // index. Those that exist already are not added to made and so keep their owner.
    const std::vector<std::string> binkd_dirs = {o.binkd_outbound, spool + "/inb", spool + "/tmp"};
    for (const std::string& b : binkd_dirs)
        if (!make_dir_noting(b, made, why)) return refuse(why);
    for (std::size_t i = 0; i < tags.size(); ++i) {
        std::string base = d + "/MSGBASE/" + std::to_string(i + 1);
        if (!write_first_message(d + "/MSGBASE", static_cast<int>(i + 1), tags[i], o.sysop, why)) return refuse(why);
        made.push_back(base + ".MES");
        made.push_back(base + ".TX");
    }
    if (!write_new(d + "/VELTO.CFG", config_text(o, tags), why)) return refuse(why);
    made.push_back(d + "/VELTO.CFG");
    // The packet password is for the board's user alone.
    if (!o.password.empty()) {
        // Octal 0600 leaves reading and writing to the file's owner only. Without a password the
        // mode stays as the file was created.
        std::string failed = platform::set_permissions(d + "/VELTO.CFG", 0600);
        if (!failed.empty()) return refuse("cannot make " + d + "/VELTO.CFG private: " + failed);
    }
    if (owner >= 0) {
        for (const std::string& m : made) {
            std::string failed = platform::change_owner(m, owner, group);
            if (!failed.empty()) return refuse("cannot give " + m + " to " + o.owner + ": " + failed);
        }
    }
    std::printf("New board in %s: %s, hub %s, %zu areas. Next: set up binkd (VeltoLink(1)).\n", d.c_str(),
                o.address.c_str(), o.hub.c_str(), tags.size());
    std::printf("binkd's directories: outbound %s, inbound-nonsecure %s, temp-inbound %s.\n", binkd_dirs[0].c_str(),
                binkd_dirs[1].c_str(), binkd_dirs[2].c_str());
    if (o.owner.empty() && platform::current_user() == 0)
        std::printf(
            "The board is root's: binkd and the round, run as another user, cannot use it. Make it with "
            "--owner USER, or chown -R USER %s %s %s %s.\n",
            d.c_str(), binkd_dirs[0].c_str(), binkd_dirs[1].c_str(), binkd_dirs[2].c_str());
    return 0;
}

// The refused characters have a meaning in VELTO.CFG: a blank ends the tag, a semicolon starts a
// comment, [ opens a section line and = belongs to a key. The cast matters where char is signed:
// byte 0xE4 would be -28, below 0x20, and be refused as a control character.
bool is_area_tag(const std::string& t) {
    return !t.empty() && t.size() <= 29 && t.find_first_of(" \t;[=") == std::string::npos &&
           std::none_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}
