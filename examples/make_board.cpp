// Writes the binary files of the sample board (examples/board): the message
// base with its link files, POINTERS.IDX and the hub's inbound packets.
//
//   make_board <board directory>
//
// VELTO.CFG and the README files of the board are written by hand; this
// program only makes what no one should edit with a text editor. Its output
// is fixed (no clock, no random numbers), so the committed files can be
// checked against a fresh run (ctest -R examples_board).
//
// The board: Lighthouse BBS, 2:250/101, fed by its hub 2:250/1.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kit/msgbase_fixture.h"
#include "kit/packet_builder.h"
#include "kit/util.h"

namespace {

using fx::BaseMessage;

constexpr const char* kPassword = "HARBOUR";

// A message that came in from the hub earlier (export flag N).
BaseMessage imported(std::string from, std::string to, std::string subject, std::string date,
                     std::string time, std::vector<std::string> lines, std::uint32_t reply_to = 0) {
    BaseMessage m = fx::imported_message(std::move(from), std::move(to), std::move(subject), std::move(lines));
    m.date = std::move(date);
    m.time = std::move(time);
    m.reply_to = reply_to;
    return m;
}

// A message entered on the board (export flag Y).
BaseMessage local(std::string from, std::string to, std::string subject, std::string date,
                  std::string time, std::vector<std::string> lines, std::uint32_t reply_to = 0) {
    BaseMessage m = fx::local_message(std::move(from), std::move(to), std::move(subject), std::move(lines), reply_to);
    m.date = std::move(date);
    m.time = std::move(time);
    return m;
}

// <dir>/<n>.LNK: the records in ascending serial order, as our programs keep them.
void write_links(const std::string& dir, int area, const std::vector<fx::Link>& links) {
    fx::write_file(dir + "/" + std::to_string(area) + ".LNK", fx::link_file(links));
}

// The systems of net 250 that write in the sample echoes.
std::string system_name(int node) {
    switch (node) {
        case 1: return "Hub of Net 250";
        case 7: return "Far Shore BBS";
        case 9: return "Stone Circle";
        case 12: return "Byte Barn";
        case 14: return "Ohm Sweet Ohm";
        default: return "Somewhere";
    }
}

// The hub's echomail as it arrives: text, the sender's tear line and origin,
// SEEN-BY and PATH.
std::vector<std::string> echo_body(std::vector<std::string> text, const std::string& origin) {
    fx::Addr a(origin);
    text.push_back("");
    text.push_back("--- ");
    text.push_back(" * Origin: " + system_name(a.node) + " (" + origin + ")");
    text.push_back("SEEN-BY: 250/1 7 9 12 14 101");
    text.push_back("\x01PATH: 250/" + std::to_string(a.node) + (a.node == 1 ? "" : " 1"));
    return text;
}

void write_message_base(const std::string& board) {
    const std::string base = board + "/MSGBASE";
    fx::make_dirs(base);

    // 1 NETMAIL
    fx::write_area(base, 1, {
        imported("Bob Wire 2:250/7", "Carl Reader", "Your modem", "12-20-26", "18:42:10",
                 {"Hi Carl,", "", "the modem you asked about is still for sale.", "Drop me a line.", "", "Bob"}),
        [] {
            BaseMessage m = local("Carl Reader", "Bob Wire 2:250/7", "Re: Your modem", "12-22-26", "08:15:00",
                                  {"Hi Bob,", "", "yes please, I'll take it. Can you post it?", "", "Carl"});
            m.private_flag = 'Y';
            return m;
        }(),
        local("Ann Keeper", "Pat Point 2:250/101.1", "Your point setup", "12-22-26", "08:20:30",
              {"Pat,", "", "your point number is 1. Poll the board with your mailer", "and your netmail will be waiting.", "",
               "Ann (sysop)"}),
    });
    // 2 TRASH
    fx::write_area(base, 2, {
        imported("Max Drift", "All", "Anyone here?", "12-19-26", "23:01:44",
                 {"AREA:LOST.ECHO", "Is this echo still alive?"}),
    });
    // 3 BBS.CHAT
    fx::write_area(base, 3, {
        imported("Dora Far", "All", "Winter meeting", "12-18-26", "10:00:00",
                 {"Shall we meet at the harbour cafe on the 28th?", "Bring your old floppies for the swap table."}),
        local("Carl Reader", "Dora Far", "Re: Winter meeting", "12-18-26", "12:30:00",
              {"Count me in. I have a box of 5.25\" disks.", "", "Carl"}, 1),
        imported("Eli Stone", "All", "New modem", "12-19-26", "09:15:00",
                 {"Finally got a 33.6k modem working on the second line.", "Any tips for the init string?"}),
        imported("Dora Far", "Carl Reader", "Re: Winter meeting", "12-19-26", "17:45:00",
                 {"Great, see you there!"}, 2),
        local("Ann Keeper", "Eli Stone", "Re: New modem", "12-22-26", "08:05:00",
              {"Eli,", "", "try ATZ first, then AT&F. Works on mine.", "", "Ann"}, 3),
    });
    // 4 RETRO.PC
    fx::write_area(base, 4, {
        imported("Gus Byte", "All", "Restoring a 286", "12-17-26", "20:10:00",
                 {"Found a 286 in the attic. The battery leaked.", "Worth saving?"}),
        imported("Eli Stone", "Gus Byte", "Re: Restoring a 286", "12-18-26", "07:55:00",
                 {"Always worth saving. Clean it with vinegar first."}, 1),
        imported("Gus Byte", "Eli Stone", "Re: Restoring a 286", "12-18-26", "21:30:00",
                 {"Thanks, it boots now!"}, 2),
        local("Carl Reader", "All", "Floppy drive belts", "12-22-26", "08:10:00",
              {"Where do you buy drive belts these days?", "Mine has turned to goo.", "", "Carl"}),
    });
    // 5 VELTO.HELP
    fx::write_area(base, 5, {
        imported("Ivy Lane", "All", "Welcome to VELTO.HELP", "12-01-26", "12:00:00",
                 {"Questions about running the mail programs go here."}),
        imported("Ivy Lane", "All", "Reading the log", "12-02-26", "12:00:00",
                 {"Lines tagged !!! in VELTO.LOG are errors; ' + ' lines are normal."}),
        [] {
            BaseMessage m = local("Carl Reader", "All", "test, please ignore", "12-22-26", "08:11:00", {"test"});
            m.deleted_flag = 'Y';
            return m;
        }(),
    });

    // MSGIDs of the messages that carried one; our own sent message carries ours.
    write_links(base, 1, {{"2:250/7", 0x6A100040u, 1}});
    write_links(base, 3, {{"2:250/7", 0x6A100001u, 1},
                          {"2:250/7", 0x6A100002u, 4},
                          {"2:250/9", 0x6A100007u, 3},
                          {"2:250/101", 0x6A100101u, 2}});
    write_links(base, 4, {{"2:250/12", 0x6A100010u, 1}, {"2:250/9", 0x6A100011u, 2}, {"2:250/12", 0x6A100012u, 3}});
    write_links(base, 5, {{"2:250/1", 0x6A100020u, 1}, {"2:250/1", 0x6A100021u, 2}});

    // Every area handled up to its last message from earlier runs; what was
    // entered since then waits for VeltoOut.
    fx::write_pointers(board, fx::PointersFile{0x6A100102u, {1, 1, 4, 3, 2}});
}

void write_inbound(const std::string& board) {
    const std::string in = board + "/INBOUND";
    fx::make_dirs(in);
    const fx::Addr hub("2:250/1"), us("2:250/101");

    // The hub's first packet of the day.
    {
        fx::Packet p(hub, us);
        p.password(kPassword).time(2026, 11, 22, 6, 30, 12);
        p.add_echo("BBS.CHAT", "2:250/7 6A100003",
                   echo_body({"\x01REPLY: 2:250/101 6A100101", "Carl, bring the 3.5\" ones too!"}, "2:250/7"))
            .from_name("Dora Far").to_name("Carl Reader").subj("Re: Winter meeting").date("21 Dec 26  19:02:11");
        // Already here: the same MSGID as message 3 of BBS.CHAT.
        p.add_echo("BBS.CHAT", "2:250/9 6A100007",
                   echo_body({"Finally got a 33.6k modem working on the second line.", "Any tips for the init string?"},
                             "2:250/9"))
            .from_name("Eli Stone").to_name("All").subj("New modem").date("19 Dec 26  09:15:00");
        p.add_echo("RETRO.PC", "2:250/14 6A100030",
                   echo_body({"My monitor whines and then the picture shrinks.", "Capacitors, I guess?"}, "2:250/14"))
            .from_name("Hal Ohm").to_name("All").subj("Monitor capacitors").date("21 Dec 26  21:40:00");
        p.add_echo("VELTO.HELP", "2:250/1 6A100022",
                   echo_body({"Reminder: read VELTO.LOG after each mail round.",
                              "It tells you about every packet that was kept."},
                             "2:250/1"))
            .from_name("Ivy Lane").to_name("All").subj("Read the log").date("22 Dec 26  06:00:00");
        p.add_netmail(fx::Addr("2:250/7"), us,
                      {"\x01MSGID: 2:250/7 6A100041", "Carl,", "", "it goes in the post on Monday.", "", "Bob"})
            .from_name("Bob Wire").to_name("Carl Reader").subj("Modem").date("21 Dec 26  20:05:00").attribute(1);
        p.add_netmail(hub, us,
                      {"\x01MSGID: 2:250/1 6A100042", "Ann,", "", "the nodelist update is on the hub's file area.", "",
                       "Ivy (hub sysop)"})
            .from_name("Ivy Lane").to_name("Ann Keeper").subj("Nodelist").date("22 Dec 26  06:10:00").attribute(1);
        p.write(in + "/6a1c0001.pkt");
    }
    // Its second packet: a lost echo, mail in transit, more echomail.
    {
        fx::Packet p(hub, us);
        p.password(kPassword).time(2026, 11, 22, 6, 31, 40);
        p.add_echo("LOST.ECHO", "2:250/12 6A100050", echo_body({"Testing, testing."}, "2:250/12"))
            .from_name("Gus Byte").to_name("All").subj("Still here?").date("21 Dec 26  22:00:00");
        p.add_netmail(fx::Addr("2:250/9"), fx::Addr("2:251/3"),
                      {"\x01MSGID: 2:250/9 6A100051", "Kim, the parcel is on its way.", "", "Eli"})
            .from_name("Eli Stone").to_name("Kim Route").subj("Parcel").date("21 Dec 26  22:30:00").attribute(1);
        p.add_echo("RETRO.PC", "2:250/12 6A100013",
                   echo_body({"\x01REPLY: 2:250/14 6A100030", "Yes, swap them all. Mind the high voltage!"}, "2:250/12"))
            .from_name("Gus Byte").to_name("Hal Ohm").subj("Re: Monitor capacitors").date("22 Dec 26  06:20:00");
        p.write(in + "/6a1c0002.pkt");
    }
    // A packet for the board next door that the mailer put here by mistake.
    {
        fx::Packet p(hub, fx::Addr("2:250/102"));
        p.password(kPassword).time(2026, 11, 22, 6, 32, 5);
        p.add_echo("BBS.CHAT", "2:250/1 6A100060", echo_body({"Not for this board."}, "2:250/1"))
            .from_name("Ivy Lane").to_name("All").subj("Wrong door").date("22 Dec 26  06:25:00");
        p.write(in + "/6a1c0003.pkt");
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_board <board directory>\n");
        return 2;
    }
    const std::string board = argv[1];
    write_message_base(board);
    write_inbound(board);
    std::printf("sample board files written under %s\n", board.c_str());
    return 0;
}
