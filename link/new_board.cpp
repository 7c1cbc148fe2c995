// VeltoLink new-board: an empty board to start a live one from. Directories,
// a commented VELTO.CFG, and the areas NETMAIL, TRASH and those named, each
// holding the one first message an area needs before mail can be filed.
#include <cstring>
#include <ctime>

#include "common/address.h"
#include "common/ascii.h"
#include "common/msgbase.h"
#include "link/link.h"
#include "platform/platform.h"

namespace {

// Returns false in every case, so a caller can print the reason and give its own failure in one
// expression, as write_new does with "ok || fail(...)".
bool fail(const std::string& why) {
    std::fprintf(stderr, "VeltoLink new-board: %s\n", why.c_str());
    return false;
}

// The same for new_board, whose failure value is 1 instead of false.
int refuse(const std::string& why) {
    fail(why);
    return 1;
}

// Creates a file that must not exist yet: mode "wx" makes the open fail on an existing name, so a
// board file already there is never overwritten.
bool write_new(const std::string& path, const std::uint8_t* data, std::size_t n) {
    platform::FileError err = platform::FileError::none;
    std::FILE* f = platform::open_file(path, "wx", &err);
    if (!f) return fail("cannot create " + path + (err == platform::FileError::none ? "" : ": it exists or the directory is not writable"));
    bool ok = platform::write_stream(f, data, n) == n;
    // The flush and the close stand left of "&& ok" so that both run even after a short write; the
    // other way round, a failed write would skip fclose and leak the stream. Success needs the
    // full length written, the flush and the close.
    ok = platform::flush_to_disk(f) && ok;
    ok = std::fclose(f) == 0 && ok;
    return ok || fail("cannot write " + path);
}

bool write_new(const std::string& path, const std::string& text) {
    return write_new(path, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// The first message of an area: from the sysop, already "imported" (never exported).
bool write_area(const std::string& dir, int number, const std::string& tag, const std::string& sysop) {
    // The clock is read once, so date and time belong to the same moment. tm_mon counts from 0 and
    // tm_year from 1900: 5 March 2024 has 2 and 124, giving "03-05-24".
    std::time_t now = platform::now();
    std::tm t = platform::local_time(now);
    char date[40], time[40];
    std::snprintf(date, sizeof date, "%02d-%02d-%02d", t.tm_mon + 1, t.tm_mday, t.tm_year % 100);
    std::snprintf(time, sizeof time, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);

    TextBlock block;
    std::string line = "Area " + tag + " opened.";
    block.length = set_field_text(line, block.text.data(), block.text.size());
    MessageHeader h;
    h.from_len = set_field_text(sysop, h.from_name.data(), h.from_name.size());
    h.to_len = set_field_text("All", h.to_name.data(), h.to_name.size());
    h.private_flag = 'N';
    h.date_len = set_field_text(date, h.date.data(), h.date.size());
    h.time_len = set_field_text(time, h.time.data(), h.time.size());
    // The whole text fits one block, so first and last are the same, and blocks are numbered from
    // 1. The .TX file written below holds just this block.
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
    encode_message_header(h, std::span<std::uint8_t, kMessageHeaderSize>(mes));
    encode_text_block(block, std::span<std::uint8_t, kTextBlockSize>(tx));
    std::string base = dir + "/" + std::to_string(number);
    // The area's number is its file name: area 1 becomes 1.MES and 1.TX. When the header file
    // fails, the text file is not tried.
    return write_new(base + ".MES", mes, sizeof mes) && write_new(base + ".TX", tx, sizeof tx);
}

// Puts the option values into the text as they are, without quoting, so new_board must have
// checked them first. The order of tags decides the area numbers.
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
    // atoi stops at the colon, so "2:280/464" gives zone 2.
    c += "BinkdZone     = " + std::to_string(std::atoi(o.address.c_str())) + "\n";
    c += "Bundle        = None\n";
    c += "; Limits against archive bombs: MiB one bundle may unpack to, and times its size.\n";
    // Written as comments, with the same figures LinkSettings starts from; they show the sysop
    // what can be changed.
    c += ";BundleMaxSize  = 256\n;BundleMaxRatio = 200\n\n";
    c += "; The message areas: tag and number. NETMAIL gets netmail, TRASH echomail of\n";
    c += "; areas not listed. Every area needs its first message before mail can be\n";
    c += "; filed into it: add an area with the board software and enter one.\n";
    c += "[Areas]\n";
    for (std::size_t i = 0; i < tags.size(); ++i) {
        std::string line = tags[i];
        // Pads the tag to 14 columns, but always by at least one blank, so that tag and number
        // stay apart: NETMAIL (7) is filled to 14, a tag of 20 characters to 21.
        line.resize(std::max<std::size_t>(line.size() + 1, 14), ' ');
        c += line + std::to_string(i + 1) + "\n";
    }
    c += "[Areas:END]\n";
    return c;
}

}  // namespace

// Checks every option before touching the disk, then makes the directories, the areas and last the
// configuration. It works on a copy because an empty origin and outbound are filled in.
int new_board(const NewBoardOptions& given) {
    NewBoardOptions o = given;
    NetAddress a, h;
    if (!parse_address(o.address.c_str(), a)) return refuse("--address " + o.address + " is not zone:net/node");
    if (!parse_address(o.hub.c_str(), h)) return refuse("--hub " + o.hub + " is not zone:net/node");
    if (o.sysop.size() > 40) return refuse("--sysop is longer than 40 characters");
    // pkt_password in LinkSettings has 9 bytes: 8 characters and the closing NUL.
    if (o.password.size() > 8) return refuse("--password is longer than 8 characters");
    if (o.origin.empty()) o.origin = o.sysop + "'s board";
    // The address is added to the origin line, so both share 67 characters: "2:280/464" takes 9
    // and leaves 58. The default origin is checked too, as a 40-character sysop name makes it 48
    // long.
    if (o.origin.size() + o.address.size() > 67) return refuse("--origin is too long for one origin line");
    if (o.binkd_outbound.empty()) o.binkd_outbound = "/var/spool/ftn/outb";
    // Runs after the defaults are set, so an origin built from the sysop's name is covered. Line
    // breaks are refused as well, since the rest of such a value would become a configuration line
    // of its own.
    for (const std::string* v : {&o.sysop, &o.origin, &o.password, &o.binkd_outbound})
        if (v->find_first_of(";\"\r\n") != std::string::npos)
            return refuse("values cannot hold ; or \" (VELTO.CFG cuts them there)");

    // These two come first and so always get numbers 1 and 2; the areas named in the options
    // follow from 3 in the order given.
    std::vector<std::string> tags = {"NETMAIL", "TRASH"};
    for (const std::string& t : o.areas) {
        if (t.empty() || t.size() > 29 || t.find_first_of(" \t;[=") != std::string::npos)
            return refuse("area tag \"" + t + "\" must be 1 to 29 characters without blanks, ; [ or =");
        // Compares without regard to case, and against the two fixed areas too, so "netmail" is
        // refused just like a repeated name.
        for (const std::string& have : tags)
            if (ascii::to_upper(have) == ascii::to_upper(t)) return refuse("area " + t + " is named twice");
        tags.push_back(t);
    }

    const std::string& d = o.dir;
    // Either one marks a board. MSGBASE is made long before VELTO.CFG, so a directory where an
    // earlier run stopped halfway is refused as well.
    if (platform::file_exists(d + "/VELTO.CFG") || platform::directory_exists(d + "/MSGBASE"))
        return refuse(d + " holds a board already; nothing changed");
    if (!make_dirs(d)) return refuse("cannot create " + d);
    // The names must match the paths that config_text writes, which are relative to the board
    // directory.
    for (const char* sub : {"MSGBASE", "INBOUND", "OUTBOUND", "MAILER", "FILES"})
        if (!make_dirs(d + "/" + sub)) return refuse("cannot create " + d + "/" + sub);
    // The number i + 1 must stay the same as in config_text's [Areas] list, or a tag would point
    // to another area's files. The reason for a failure is already printed by write_new, hence the
    // plain return.
    for (std::size_t i = 0; i < tags.size(); ++i)
        if (!write_area(d + "/MSGBASE", static_cast<int>(i + 1), tags[i], o.sysop)) return 1;
    // Written last, so a VELTO.CFG made here appears only once every area it lists has its files.
    if (!write_new(d + "/VELTO.CFG", config_text(o, tags))) return 1;
    // The count includes NETMAIL and TRASH: two named areas print as 4.
    std::printf("New board in %s: %s, hub %s, %zu areas. Next: set up binkd (VeltoLink(1)).\n", d.c_str(),
                o.address.c_str(), o.hub.c_str(), tags.size());
    return 0;
}
