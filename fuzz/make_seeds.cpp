// Writes the seed corpora of the fuzz targets from values (the test kit's
// builders, the programs' own record writers): velto_fuzz_seeds DIR makes
// DIR/<target>/ with a few inputs each. fuzz/smoke.sh runs it into a
// temporary directory; a longer fuzzing session starts from the same seeds.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/packet.h"
#include "common/stored_msg.h"
#include "kit/packet_builder.h"
#include "kit/util.h"
#include "link/link.h"

namespace fs = std::filesystem;

namespace {

std::string g_out;

void seed(const std::string& target, const std::string& name, const fx::Bytes& b) {
    fs::create_directories(g_out + "/" + target);
    fx::write_file(g_out + "/" + target + "/" + name, b);
}
void seed(const std::string& target, const std::string& name, const std::string& s) {
    seed(target, name, fx::Bytes(s.begin(), s.end()));
}

fx::Bytes body_of(const fx::Packet& p) {
    fx::Bytes b = p.bytes();
    return fx::Bytes(b.begin() + kPacketHeaderSize, b.end());
}

// ------------------------------------------------------------- packets

// From the hub to the board of the import target (2:250/6).
fx::Packet hub_packet() { return fx::Packet("2:250/1", "2:250/6"); }

fx::Packet one_echo() {
    fx::Packet p = hub_packet();
    p.add_echo("ECHO1", "2:250/1 0000ABCD",
               {"\x01REPLY: 2:250/2 00001234", "Hi there", "--- Velto v1.72", " * Origin: Test (2:250/1)",
                "SEEN-BY: 250/1", "\x01PATH: 250/1"});
    return p;
}

// Many messages of every kind: echomail for known and unknown areas, dupes
// of one MSGID, netmail for the board, a point and elsewhere, and messages
// without MSGID.
fx::Packet many_messages() {
    fx::Packet p = hub_packet();
    char id[32];
    for (int i = 0; i < 120; ++i) {
        std::snprintf(id, sizeof id, "2:250/1 %08X", 0x1000 + (i % 100));
        switch (i % 6) {
            case 0:
            case 1:
                p.add_echo("ECHO1", id, {"Message " + std::to_string(i), "SEEN-BY: 250/1"});
                break;
            case 2:
                p.add_echo("NO.SUCH.AREA", id, {"For an area the board has not"});
                break;
            case 3:
                p.add_echo("ECHO1", "", {"Without a MSGID"});
                break;
            case 4:
                p.add_netmail("2:250/1", "2:250/6",
                              {"\x01INTL 2:250/6 2:250/1", std::string("\x01MSGID: ") + id, "For the sysop"})
                    .to_name("Joe Sysop");
                break;
            case 5:
                p.add_netmail("2:250/1", "1:1/1", {"\x01INTL 1:1/1 2:250/1", "\x01TOPT 3", "In transit"})
                    .attribute(kAttrInTransit);
                break;
        }
    }
    return p;
}

// Lines far longer than a text block and than the line limit, a text without
// its line end, 0x01 lines in the middle of text, a long kludge.
fx::Packet long_lines() {
    fx::Packet p = hub_packet();
    p.add_echo("ECHO1", "2:250/1 00002000",
               {std::string(300, 'a'), std::string(5000, 'b') + "\x01" + "PID: x", "\x01" + std::string(2000, 'K'),
                std::string(70000, 'c')});
    p.add_echo("ECHO1", "2:250/1 00002001", {})
        .raw_text("AREA:ECHO1\r" + std::string(127, 'd') + "\n" + std::string(128, 'e') + "\r\n" +
                  std::string(129, 'f'));
    p.add_netmail("2:250/1", "2:250/6", {std::string(20000, 'g')}).to_name("Joe Sysop");
    return p;
}

void packets() {
    const fx::Packet ps[] = {one_echo(), many_messages(), long_lines()};
    const char* names[] = {"one_echo", "many_messages", "long_lines"};
    for (int i = 0; i < 3; ++i) {
        seed("packet_import_fuzz", names[i], body_of(ps[i]));
        seed("packet_reader_fuzz", names[i], ps[i].bytes());
        const fx::Bytes b = ps[i].bytes();
        fx::Bytes header(b.begin(), b.begin() + kPacketHeaderSize);
        const std::string name = "0000ABCD.PKT";
        header.insert(header.end(), name.begin(), name.end());
        seed("packet_header_fuzz", names[i], header);
    }
}

// ------------------------------------------------------------- .VIP

// The operations of progress_fuzz (see there): op byte, argument, and more.
void progress_files() {
    enum : std::uint8_t { ident, begin, add, piece, done, links, pending, net_done, cancelled, settled, raw, tear };
    auto prog = [](std::initializer_list<int> ops) {
        fx::Bytes b;
        for (int o : ops) b.push_back(static_cast<std::uint8_t>(o));
        return b;
    };
    // ECHO1 (area 3: argument 2): begun, two messages appended, their piece,
    // then the end of the area, its links, and nothing more (as a kill there).
    seed("progress_fuzz", "filed", prog({ident, 0, begin, 2, add, 2, add, 2, piece, 2, 0, done, 2, 2, links, 2}));
    // Stopped after the piece: the files hold the messages, the record is torn.
    seed("progress_fuzz", "torn_piece", prog({ident, 0, begin, 2, add, 2, add, 2, piece, 2, 0, tear, 5}));
    // The transit netmail handed over from the first temporary (also a
    // .MSG), the board's from the second and then done, then a tear; the
    // older pending record of a name alone.
    seed("progress_fuzz", "netmail", prog({ident, 0, pending, 16, 0, pending, 12, 1, net_done, 12, tear, 3}));
    seed("progress_fuzz", "netmail_named", prog({ident, 0, pending, 16, 0x11, tear, 2}));
    // Settled at the start of an earlier run, then a stray byte.
    seed("progress_fuzz", "settled", prog({ident, 0, begin, 2, add, 2, piece, 2, 8, settled, 2, 1, tear, 0x80, 0}));
    // Another packet's identity, and a record of an unknown type.
    seed("progress_fuzz", "stranger", prog({ident, 0x80, raw, 0, 77, 3, 1, 2, 3, cancelled, 0}));
}

// ------------------------------------------------------------- VELTO.JNL

void journals() {
    const std::string head = "VELTO JOURNAL 1\n";
    seed("journal_fuzz", "commit",
         head +
             "R\tVT0000000A.TMP\tPOINTERS.IDX\nR\tMSGBASE\\VT0000000B.TMP\tMSGBASE\\3.LNK\n"
             "P\tOUTBOUND\\VT0000000C.TMP\tOUTBOUND\\0000ABCD.PKT\nM\tMAILER\\VT0000000D.TMP\tMAILER\\1.MSG\nEND 4\n");
    seed("journal_fuzz", "half_done",
         head + "R\tVT0000000A.TMP\tPOINTERS.IDX\nM\tMAILER\\VT0000000E.TMP\tMAILER\\2.MSG\nEND 2\n");
    seed("journal_fuzz", "torn", head + "P\tOUTBOUND\\VT0000000C.TMP\tOUTBOUND\\0000ABCD.PKT\nEN");
    seed("journal_fuzz", "empty", head + "END 0\n");
}

// ------------------------------------------------------------- <n>.MID

void msgid_texts() {
    seed("mid_fuzz", "store",
         "1 2:250/1 00001001\r\n3 2:250/1@fidonet 00001003\r\n5 250/1 1005\r\n"
         "7 <r1.15918@news.example.org> 00001007\r\n8 2:250/1.0 00001008\r\n");
    seed("mid_fuzz", "torn", "2 2:250/1 00001002\r\n4 2:250/1 0000100");
    std::string again;  // a number filed again after the base was cut back
    for (int n = 1; n <= 8; ++n) again += std::to_string(n) + " 2:250/1 " + std::to_string(1000 + n) + "\r\n";
    again += "6 2:250/1 00001006\r\n";
    seed("mid_fuzz", "again", again);
}

// ------------------------------------------------------------- *.MSG

fx::Bytes stored(const char* to, const char* subject, std::uint16_t attribute, const NetAddress& dest,
                 const std::string& text) {
    StoredMessageHeader h;
    set_stored_text(h.fromUserName, "Eli Stone");
    set_stored_text(h.toUserName, to);
    set_stored_text(h.subject, subject);
    set_stored_text(h.dateTime, "25 Dec 26  08:00:00");
    h.destNet = static_cast<std::uint16_t>(dest.net);
    h.destNode = static_cast<std::uint16_t>(dest.node);
    h.origNet = 250;
    h.origNode = 9;
    h.attribute = attribute;
    fx::Bytes b = fx::stored_message_bytes(h, text);
    return b;
}

void stored_messages() {
    const std::string mark = "\xffMSG";
    auto join = [&](std::initializer_list<fx::Bytes> ms) {
        fx::Bytes out;
        for (const fx::Bytes& m : ms) {
            if (!out.empty()) out.insert(out.end(), mark.begin(), mark.end());
            out.insert(out.end(), m.begin(), m.end());
        }
        return out;
    };
    const std::uint16_t transit = kAttrPrivate | kAttrInTransit;
    seed("stored_msg_fuzz", "routes",
         join({stored("Kim", "Parcel", transit | kAttrKillSent, {2, 251, 3, 0}, "\x01INTL 2:251/3 2:250/9\rHello\r"),
               stored("Pat", "For a point", transit, {2, 250, 6, 0},
                      "\x01INTL 2:250/6 2:250/9\r\x01TOPT 1\rFor a point\r"),
               stored("Joe Sysop", "Hi", 0, {2, 250, 6, 0}, "\x01INTL 2:250/6 2:250/9\rFor the sysop\r")}));
    seed("stored_msg_fuzz", "attach",
         join({stored("Pat", "ATTACH\\FILE.TXT", transit | kAttrFileAttached, {2, 250, 6, 0},
                      "\x01INTL 2:250/6 2:250/9\r\x01TOPT 2\rYour file\r"),
               stored("Kim", "FILE.TXT ATTACH\\FILE.TXT", kAttrLocal | kAttrFileAttached, {1, 1, 1, 0},
                      "\x01INTL 1:1/1 2:250/6\r")}));
    // Forged from outside: a board file, a name outside, a line end in a name.
    seed("stored_msg_fuzz", "forged_attach",
         join({stored("Pat", "VELTO.CFG", transit | kAttrFileAttached, {2, 250, 6, 0},
                      "\x01INTL 2:250/6 2:250/9\r\x01TOPT 1\r"),
               stored("Pat", "../ATTACH/FILE.TXT", transit | kAttrFileAttached, {2, 250, 6, 0},
                      "\x01INTL 2:250/6 2:250/9\r\x01TOPT 1\r"),
               stored("Pat", "ATTACH\\FILE.TXT\n#VELTO.CFG", transit | kAttrFileAttached, {2, 250, 6, 0},
                      "\x01INTL 2:250/6 2:250/9\r\x01TOPT 1\r")}));
    seed("stored_msg_fuzz", "sent_and_short",
         join({stored("Kim", "Old", 0x0008, {2, 251, 3, 0}, "sent before\r"), fx::Bytes(20, 0)}));
}

// ------------------------------------------------------------- bundles

void bundles() {
    fx::TempDir t;
    const fx::Packet p = one_echo();
    p.write(t / "a.pkt");
    many_messages().write(t / "b.pkt");
    fx::write_text(t / "note.txt", "not a packet");
    auto zip = [&](const std::vector<BundleMember>& members) {
        const std::string path = t / "out.zip";
        std::FILE* f = std::fopen(path.c_str(), "wb");
        std::string why;
        if (!f || !write_zip_bundle(f, members, why)) {
            std::fprintf(stderr, "velto_fuzz_seeds: cannot make a bundle: %s\n", why.c_str());
            std::exit(1);
        }
        std::fclose(f);
        return fx::read_file(path);
    };
    auto with = [](std::uint8_t kind, fx::Bytes b) {
        b.insert(b.begin(), kind);
        return b;
    };
    const fx::Bytes two = zip({{t / "a.pkt", "0000abcd.pkt"}, {t / "b.pkt", "0000abce.PKT"}});
    const fx::Bytes mixed = zip({{t / "a.pkt", "0000abcd.pkt"}, {t / "note.txt", "README.TXT"}});
    seed("link_in_fuzz", "bundle", with(0, two));
    seed("link_in_fuzz", "named_zip", with(1, two));
    seed("link_in_fuzz", "mixed", with(0, mixed));
    seed("link_in_fuzz", "received_file", with(2, fx::Bytes{'h', 'i', '\r', '\n'}));
    seed("bundle_reader_fuzz", "two_packets", two);
    seed("bundle_reader_fuzz", "mixed", mixed);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: velto_fuzz_seeds DIR\n");
        return 2;
    }
    g_out = argv[1];
    packets();
    progress_files();
    journals();
    msgid_texts();
    stored_messages();
    bundles();
    return 0;
}
