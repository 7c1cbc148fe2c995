// VeltoOut's packets tossed by a real hub: crashmail, configured as the hub
// 2:250/0 with *.msg areas, tosses what the board sends, and the tests read
// the stored messages back: area, names, subject, date, text lines, MSGID and
// REPLY, origin, and for netmail INTL, FMPT and TOPT. Anything the hub puts
// into its BAD area, or leaves untossed, is a fault of the packet.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "binkd_peer.h"
#include "export_peer_board.h"
#include "common/stored_msg.h"
#include "kit/board_config.h"
#include "kit/msgbase_fixture.h"
#include "kit/packet_builder.h"
#include "fixture/run.h"
#include "kit/util.h"

namespace {

namespace fs = std::filesystem;

// The hub's clock, the board's (the MSGID serials come from POINTERS.IDX).
const std::vector<std::pair<std::string, std::string>> kEnv = {{"TZ", "UTC"}, {"VELTO_FIXED_TIME", "774990519"}};
using ex::hex8;
using peer::kSerial;

// A message as the hub stored it.
struct Tossed {
    std::string from, to, subject, date;
    int orig_net = 0, orig_node = 0, dest_net = 0, dest_node = 0;
    std::uint16_t attribute = 0;
    std::vector<std::string> kludges;  // lines that begin with 0x01, without it
    std::vector<std::string> body;     // every other line but SEEN-BY
    std::vector<std::string> seen_by;

    bool has_kludge(const std::string& k) const {
        return std::find(kludges.begin(), kludges.end(), k) != kludges.end();
    }
    // The value of the first kludge "<key> ..." ("" when there is none).
    std::string kludge(const std::string& key) const {
        for (const auto& k : kludges)
            if (k.rfind(key + " ", 0) == 0) return k.substr(key.size() + 1);
        return "";
    }
};

std::string field(const std::uint8_t* p, std::size_t n) {
    std::size_t len = 0;
    while (len < n && p[len]) ++len;
    return std::string(reinterpret_cast<const char*>(p), len);
}

Tossed parse_msg(const fx::Bytes& b) {
    Tossed t;
    if (b.size() < kStoredHeaderSize) {
        ADD_FAILURE() << "stored message of " << b.size() << " bytes";
        return t;
    }
    StoredMessageHeader h = decode_stored_header(std::span<const std::uint8_t, kStoredHeaderSize>(b.data(), kStoredHeaderSize));
    t.from = field(h.fromUserName.data(), h.fromUserName.size());
    t.to = field(h.toUserName.data(), h.toUserName.size());
    t.subject = field(h.subject.data(), h.subject.size());
    t.date = field(h.dateTime.data(), h.dateTime.size());
    t.orig_net = static_cast<std::int16_t>(h.origNet);
    t.orig_node = static_cast<std::int16_t>(h.origNode);
    t.dest_net = static_cast<std::int16_t>(h.destNet);
    t.dest_node = static_cast<std::int16_t>(h.destNode);
    t.attribute = h.attribute;
    std::string text;
    for (std::size_t i = kStoredHeaderSize; i < b.size() && b[i]; ++i) text.push_back(static_cast<char>(b[i]));
    for (std::string line : fx::split_lines(text, '\r')) {
        if (!line.empty() && line[0] == '\n') line.erase(0, 1);
        if (!line.empty() && line[0] == '\x01')
            t.kludges.push_back(line.substr(1));
        else if (line.rfind("SEEN-BY: ", 0) == 0)
            t.seen_by.push_back(line.substr(9));
        else
            t.body.push_back(line);
    }
    return t;
}

// Every *.msg of a folder in message number order.
std::vector<Tossed> read_msg_area(const std::string& dir) {
    std::vector<std::pair<long, std::string>> files;
    for (const auto& name : fx::list_dir(dir)) {
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        if (lower.size() > 4 && lower.substr(lower.size() - 4) == ".msg")
            files.emplace_back(std::atol(lower.c_str()), dir + "/" + name);
    }
    std::sort(files.begin(), files.end());
    std::vector<Tossed> out;
    for (const auto& f : files) out.push_back(parse_msg(fx::read_file(f.second)));
    return out;
}

// The hub: crashmail with *.msg areas NETMAIL, BAD and the echo areas given,
// each linked to the board; its addresses are the AKAs given.
class Hub {
public:
    Hub(std::string tool, const std::string& dir) : tool_(std::move(tool)), dir_(dir) {
        for (const char* d : {"in", "out", "tmp", "pkt", "msg"}) fx::make_dirs(dir_ + "/" + d);
    }
    void aka(const std::string& a) { akas_.push_back(a); }
    void node(const std::string& a, const std::string& password) { nodes_.emplace_back(a, password); }
    void area(const std::string& tag) { areas_.push_back(tag); }
    std::string area_dir(const std::string& tag) const { return dir_ + "/msg/" + tag; }

    // Tosses the packets in the hub's inbound; returns crashmail's output.
    std::string toss() {
        write_prefs();
        fx::RunResult r = fx::run_tool({tool_, "SETTINGS", dir_ + "/cm.prefs", "TOSS"}, dir_, kEnv, 60);
        EXPECT_EQ(r.exit_code, 0) << r.out;
        return r.out + fx::read_text(dir_ + "/cm.log");
    }
    std::string inbound() const { return dir_ + "/in"; }

private:
    void write_prefs() {
        std::string c;
        c += "SYSOP \"Hub Sysop\"\nLOGFILE \"" + dir_ + "/cm.log\"\nLOGLEVEL 6\n";
        c += "DUPEFILE \"" + dir_ + "/dupes\" 200\nDUPEMODE BAD\nLOOPMODE LOG+BAD\n";
        c += "STATSFILE \"" + dir_ + "/stats\"\nDEFAULTZONE 2\nIMPORTSEENBY\n";
        c += "INBOUND \"" + dir_ + "/in\"\nOUTBOUND \"" + dir_ + "/out\"\n";
        c += "TEMPDIR \"" + dir_ + "/tmp\"\nCREATEPKTDIR \"" + dir_ + "/tmp\"\nPACKETDIR \"" + dir_ + "/pkt\"\n";
        for (const auto& a : akas_) c += "AKA " + a + "\nDOMAIN \"FidoNet\"\n";
        for (const auto& [a, pw] : nodes_) c += "NODE " + a + " \"\" \"" + pw + "\"\n";
        c += "NETMAIL \"NETMAIL\" " + akas_.at(0) + " MSG \"" + area_dir("NETMAIL") + "\"\n";
        c += "AREA \"BAD\" " + akas_.at(0) + " MSG \"" + area_dir("BAD") + "\"\n";
        for (const auto& tag : areas_) {
            c += "AREA \"" + tag + "\" " + akas_.at(0) + " MSG \"" + area_dir(tag) + "\"\n";
            for (const auto& n : nodes_) c += "EXPORT " + n.first + "\n";
        }
        for (const auto& tag : std::vector<std::string>{"NETMAIL", "BAD"}) fx::make_dirs(area_dir(tag));
        for (const auto& tag : areas_) fx::make_dirs(area_dir(tag));
        fx::write_text(dir_ + "/cm.prefs", c);
    }

    std::string tool_;
    std::string dir_;
    std::vector<std::string> akas_;
    std::vector<std::pair<std::string, std::string>> nodes_;
    std::vector<std::string> areas_;
};

using Board = peer::ExportBoard;

using fx::local_message;

class ExportCrashmail : public ::testing::Test {
protected:
    void SetUp() override {
        tool_ = peer::find_tool("crashmail");
        if (tool_.empty()) GTEST_SKIP() << "crashmail is not installed (apt-get install crashmail): not tossing";
    }
    // A hub 2:250/0 that knows the board with its password and carries ECHO1
    // and ECHO2; extra AKAs for netmail addressed to it.
    Hub make_hub(const std::string& board, const std::string& password, std::vector<std::string> extra_akas = {}) {
        Hub h(tool_, hub_dir_.path());
        h.aka("2:250/0.0");
        for (const auto& a : extra_akas) h.aka(a);
        h.node(board, password);
        h.area("ECHO1");
        h.area("ECHO2");
        return h;
    }
    // Hands the board's packets (this many) to the hub and tosses them:
    // nothing may land in BAD or stay untossed. Returns the hub's output.
    std::string send(const Board& b, Hub& h, int packets = 1) {
        EXPECT_EQ(b.hand_to(h.inbound()), packets);
        std::string out = h.toss();
        EXPECT_TRUE(read_msg_area(h.area_dir("BAD")).empty()) << out;
        EXPECT_TRUE(fx::list_dir(h.inbound()).empty()) << "left untossed:\n" << out;
        return out;
    }

    std::string tool_;
    fx::TempDir hub_dir_;
};

const std::string kOrigin = " * Origin: Velto Test Board (2:250/6)";

TEST_F(ExportCrashmail, EchomailArrivesInItsAreaWithNamesTextAndKludges) {
    Board b;
    b.cfg.set("PktPassword", "HARBOUR8");  // eight characters: no NUL in the field
    fx::write_area(b.msgbase(), 3,
                   {local_message("Ann Lee", "All", "Hello hub",
                                  {"First line", "", "Code page bytes \x84\x94\x81 stay", "one\x01two",
                                   "--- OldReader 1.0", " * Origin: somewhere else (1:1/1)"}),
                    local_message("Bob Wire", "ann lee", "Re: Hello hub", {"Hi Ann"}, 1),
                    [] {
                        fx::BaseMessage m = local_message("Old Hand", "All", "imported", {"not ours"});
                        m.export_flag = 'N';
                        return m;
                    }(),
                    [] {
                        fx::BaseMessage m = local_message("Old Hand", "All", "deleted", {"gone"});
                        m.deleted_flag = 'Y';
                        return m;
                    }()});
    fx::write_area(b.msgbase(), 4, {local_message("Cy Dent", "All", "Other area", {"Second area text"})});
    b.pack();

    Hub hub = make_hub("2:250/6.0", "HARBOUR8");
    std::string out = send(b, hub);

    std::vector<Tossed> echo1 = read_msg_area(hub.area_dir("ECHO1"));
    ASSERT_EQ(echo1.size(), 2u) << out;
    const Tossed& first = echo1[0];
    EXPECT_EQ(first.from, "Ann Lee");
    EXPECT_EQ(first.to, "All");
    EXPECT_EQ(first.subject, "Hello hub");
    EXPECT_EQ(first.date, "10 Jul 94  19:08:39");
    EXPECT_EQ(first.kludge("MSGID:"), "2:250/6 " + hex8(kSerial));
    EXPECT_TRUE(first.has_kludge("PID: Velto v1.72"));
    EXPECT_EQ(first.kludge("REPLY:"), "");
    // The old tear line and origin are gone; the 0x01 inside a line is a line break.
    EXPECT_EQ(first.body, (std::vector<std::string>{"First line", "", "Code page bytes \x84\x94\x81 stay", "one", "two",
                                                    "--- Velto v1.72", kOrigin}));
    ASSERT_FALSE(first.seen_by.empty());
    EXPECT_NE((" " + first.seen_by[0] + " ").find(" 6 "), std::string::npos) << first.seen_by[0];
    EXPECT_NE(first.kludge("PATH:"), "");

    const Tossed& reply = echo1[1];
    EXPECT_EQ(reply.from, "Bob Wire");
    EXPECT_EQ(reply.to, "ann lee");  // a name without an address keeps its spelling
    EXPECT_EQ(reply.kludge("MSGID:"), "2:250/6 " + hex8(kSerial + 1));
    EXPECT_EQ(reply.kludge("REPLY:"), first.kludge("MSGID:"));
    EXPECT_EQ(reply.body, (std::vector<std::string>{"Hi Ann", "--- Velto v1.72", kOrigin}));

    std::vector<Tossed> echo2 = read_msg_area(hub.area_dir("ECHO2"));
    ASSERT_EQ(echo2.size(), 1u) << out;
    EXPECT_EQ(echo2[0].from, "Cy Dent");
    EXPECT_EQ(echo2[0].kludge("MSGID:"), "2:250/6 " + hex8(kSerial + 2));
    EXPECT_EQ(echo2[0].body, (std::vector<std::string>{"Second area text", "--- Velto v1.72", kOrigin}));
}

TEST_F(ExportCrashmail, NetmailCarriesItsAddressingLines) {
    Board b;
    fx::write_area(b.msgbase(), 1,
                   {local_message("Ann Lee", "Hub Sysop 2:250/0", "Same net", {"For the hub"}),
                    local_message("Ann Lee", "Zed Zone 1:2/3", "Other zone", {"Across zones"}),
                    local_message("Ann Lee", "Pat Point 2:250/0.7", "To a point", {"For a point of the hub"}),
                    local_message("Ann Lee", "Sysop", "Address in the text",
                                  {"", "To: 1:2/3", "Body after the To line"})});
    b.pack();

    Hub hub = make_hub("2:250/6.0", "SECRET", {"1:2/3.0", "2:250/0.7"});
    std::string out = send(b, hub);

    std::vector<Tossed> net = read_msg_area(hub.area_dir("NETMAIL"));
    ASSERT_EQ(net.size(), 4u) << out;
    for (const Tossed& t : net) {
        SCOPED_TRACE(t.subject);
        EXPECT_EQ(t.from, "Ann Lee");
        EXPECT_EQ(t.orig_net, 250);
        EXPECT_EQ(t.orig_node, 6);
        EXPECT_TRUE(t.attribute & 1) << "private";
        EXPECT_TRUE(t.has_kludge("PID: Velto v1.72"));
        EXPECT_EQ(t.kludge("FMPT"), "");
        ASSERT_GE(t.body.size(), 2u);
        EXPECT_EQ(t.body[t.body.size() - 2], "--- Velto v1.72");
        EXPECT_EQ(t.body.back(), kOrigin);
        EXPECT_TRUE(t.seen_by.empty());
    }
    EXPECT_EQ(net[0].to, "Hub Sysop");
    EXPECT_EQ(net[0].dest_net, 250);
    EXPECT_EQ(net[0].dest_node, 0);
    EXPECT_EQ(net[0].kludge("MSGID:"), "2:250/6 " + hex8(kSerial));
    EXPECT_EQ(net[0].kludge("TOPT"), "");
    EXPECT_EQ(net[0].kludge("INTL"), "");
    EXPECT_EQ(net[0].body.front(), "For the hub");

    EXPECT_EQ(net[1].to, "Zed Zone");
    EXPECT_EQ(net[1].kludge("INTL"), "1:2/3 2:250/6");
    EXPECT_EQ(net[1].dest_net, 2);
    EXPECT_EQ(net[1].dest_node, 3);

    EXPECT_EQ(net[2].to, "Pat Point");
    EXPECT_EQ(net[2].kludge("TOPT"), "7");
    EXPECT_EQ(net[2].kludge("INTL"), "");

    EXPECT_EQ(net[3].to, "Sysop");
    EXPECT_EQ(net[3].kludge("INTL"), "1:2/3 2:250/6");
    EXPECT_EQ(net[3].body, (std::vector<std::string>{"Body after the To line", "--- Velto v1.72", kOrigin}));
    EXPECT_EQ(net[3].kludge("MSGID:"), "2:250/6 " + hex8(kSerial + 3));
}

TEST_F(ExportCrashmail, PointBoardSendsItsPointInKludgesAndOrigin) {
    Board b("2:250/6.5");
    fx::write_area(b.msgbase(), 3, {local_message("Pam Point", "All", "From a point", {"Echo from a point"})});
    fx::write_area(b.msgbase(), 1,
                   {local_message("Pam Point", "Hub Sysop 2:250/0", "Netmail from a point", {"Hello"})});
    b.pack();

    Hub hub = make_hub("2:250/6.5", "SECRET");
    std::string out = send(b, hub);

    const std::string origin = " * Origin: Velto Test Board (2:250/6.5)";
    std::vector<Tossed> net = read_msg_area(hub.area_dir("NETMAIL"));
    ASSERT_EQ(net.size(), 1u) << out;
    EXPECT_EQ(net[0].kludge("FMPT"), "5");
    EXPECT_EQ(net[0].kludge("MSGID:"), "2:250/6.5 " + hex8(kSerial));
    EXPECT_EQ(net[0].body, (std::vector<std::string>{"Hello", "--- Velto v1.72", origin}));

    std::vector<Tossed> echo = read_msg_area(hub.area_dir("ECHO1"));
    ASSERT_EQ(echo.size(), 1u) << out;
    EXPECT_EQ(echo[0].kludge("MSGID:"), "2:250/6.5 " + hex8(kSerial + 1));
    EXPECT_EQ(echo[0].body, (std::vector<std::string>{"Echo from a point", "--- Velto v1.72", origin}));
}

// Run 1 leaves its packet in the outbound; run 2 sends a reply in a packet
// of its own beside it; the hub tosses both. Run 3, after the mailer took the
// packets, answers the reply from a new packet under the first name.
TEST_F(ExportCrashmail, ReplyChainAcrossRunsAndPackets) {
    Board b;
    fx::BaseMessage first = local_message("Ann Lee", "All", "Question", {"Anyone there?"});
    fx::BaseMessage second = local_message("Bob Wire", "Ann Lee", "Re: Question", {"Here."}, 1);
    fx::BaseMessage third = local_message("Ann Lee", "Bob Wire", "Re: Question", {"Thanks."}, 2);
    fx::write_area(b.msgbase(), 3, {first});
    b.pack();
    fx::write_area(b.msgbase(), 3, {first, second});
    b.pack();
    ASSERT_EQ(fx::list_dir(b.dir / "OUTBOUND"), (std::vector<std::string>{"00000006.PKT", "00001006.PKT"}));

    Hub hub = make_hub("2:250/6.0", "SECRET");
    std::string out = send(b, hub, 2);

    fx::write_area(b.msgbase(), 3, {first, second, third});
    b.pack();
    out += send(b, hub);

    std::vector<Tossed> echo = read_msg_area(hub.area_dir("ECHO1"));
    ASSERT_EQ(echo.size(), 3u) << out;
    EXPECT_EQ(echo[0].kludge("MSGID:"), "2:250/6 " + hex8(kSerial));
    EXPECT_EQ(echo[1].kludge("MSGID:"), "2:250/6 " + hex8(kSerial + 1));
    EXPECT_EQ(echo[2].kludge("MSGID:"), "2:250/6 " + hex8(kSerial + 2));
    EXPECT_EQ(echo[0].kludge("REPLY:"), "");
    EXPECT_EQ(echo[1].kludge("REPLY:"), echo[0].kludge("MSGID:"));
    EXPECT_EQ(echo[2].kludge("REPLY:"), echo[1].kludge("MSGID:"));
    EXPECT_EQ(echo[2].body.front(), "Thanks.");
}

// The message base allows 40-character names; a hub moves a packet with a
// name over 35 characters to its bad folder, so the names go out cut.
TEST_F(ExportCrashmail, FortyCharacterNamesArriveCutTo35) {
    Board b;
    const std::string from = "Bartholomew Maximilian Fitzgerald-Ov";  // 36 characters, cut to 35
    const std::string to = "Anastasia Evangeline Rutherford-Smyt";
    const std::string from40 = from + "eran";
    const std::string to40 = to + "hehe";
    const std::string subject(50, 's');
    fx::write_area(b.msgbase(), 3, {local_message(from40, to40, subject, {"Long names"})});
    b.pack();

    Hub hub = make_hub("2:250/6.0", "SECRET");
    std::string out = send(b, hub);

    std::vector<Tossed> echo = read_msg_area(hub.area_dir("ECHO1"));
    ASSERT_EQ(echo.size(), 1u) << out;
    EXPECT_EQ(echo[0].from, from40.substr(0, 35));
    EXPECT_EQ(echo[0].to, to40.substr(0, 35));
    EXPECT_EQ(echo[0].subject, subject);
}

// A busy run: many messages of many blocks in two areas, every one arrives
// with its own text, nothing lost or merged.
TEST_F(ExportCrashmail, ManyMessagesAllArriveWhole) {
    Board b;
    std::vector<fx::BaseMessage> a3, a4;
    for (int i = 0; i < 400; ++i) {
        std::vector<std::string> lines;
        for (int l = 0; l <= i % 9; ++l)
            lines.push_back("Message " + std::to_string(i) + " line " + std::to_string(l) + std::string(i % 60, '.'));
        (i % 3 ? a3 : a4)
            .push_back(local_message("Writer " + std::to_string(i), "All", "Number " + std::to_string(i), lines));
    }
    fx::write_area(b.msgbase(), 3, a3);
    fx::write_area(b.msgbase(), 4, a4);
    b.pack();

    Hub hub = make_hub("2:250/6.0", "SECRET");
    std::string out = send(b, hub);

    for (auto [tag, sent] : {std::pair{"ECHO1", &a3}, std::pair{"ECHO2", &a4}}) {
        SCOPED_TRACE(tag);
        std::vector<Tossed> got = read_msg_area(hub.area_dir(tag));
        ASSERT_EQ(got.size(), sent->size()) << out;
        for (std::size_t i = 0; i < got.size(); ++i) {
            std::vector<std::string> want = (*sent)[i].lines;
            want.push_back("--- Velto v1.72");
            want.push_back(kOrigin);
            EXPECT_EQ(got[i].subject, (*sent)[i].subject);
            EXPECT_EQ(got[i].body, want) << got[i].subject;
        }
    }
}

// Messages the board software wrote oddly still go out in a form the hub
// takes: no text at all, empty names and subject, dates of garbage or out of
// range, names in code page bytes.
TEST_F(ExportCrashmail, OddMessagesStillToss) {
    Board b;
    std::vector<fx::BaseMessage> ms = peer::odd_messages();
    ms.insert(ms.begin() + 2, local_message("J\x94rg M\x81ller", "All", "Code page name", {"Hallo"}));
    fx::write_area(b.msgbase(), 3, ms);
    b.pack();

    Hub hub = make_hub("2:250/6.0", "SECRET");
    std::string out = send(b, hub);

    std::vector<Tossed> echo = read_msg_area(hub.area_dir("ECHO1"));
    ASSERT_EQ(echo.size(), ms.size()) << out;
    EXPECT_EQ(echo[0].body, (std::vector<std::string>{"--- Velto v1.72", kOrigin}));
    EXPECT_EQ(echo[0].kludge("MSGID:"), "2:250/6 " + hex8(kSerial));
    EXPECT_EQ(echo[1].from, "");
    EXPECT_EQ(echo[1].body.front(), "Empty names and subject");
    EXPECT_EQ(echo[2].from, "J\x94rg M\x81ller");
    for (const Tossed& t : echo) EXPECT_EQ(t.date.size(), 19u) << t.date;
}

// One very long message (2,000 text blocks of 127 bytes, about 250 KB).
TEST_F(ExportCrashmail, LongMessageArrivesWhole) {
    Board b;
    std::vector<std::string> lines;
    for (int i = 0; i < 2000; ++i) {
        std::string l = "Line " + std::to_string(i) + " ";
        l += std::string(127 - l.size(), static_cast<char>('a' + i % 26));
        lines.push_back(l);
    }
    fx::write_area(b.msgbase(), 3,
                   {local_message("Ann Lee", "All", "Long one", lines), local_message("Bob Wire", "All", "After it", {"Short"})});
    b.pack();

    Hub hub = make_hub("2:250/6.0", "SECRET");
    std::string out = send(b, hub);

    std::vector<Tossed> echo = read_msg_area(hub.area_dir("ECHO1"));
    ASSERT_EQ(echo.size(), 2u) << out;
    lines.push_back("--- Velto v1.72");
    lines.push_back(kOrigin);
    EXPECT_EQ(echo[0].body, lines);
    EXPECT_EQ(echo[1].subject, "After it");
}

// The lines of a packet that begin with `start` (the packet's text as bytes).
std::vector<std::string> packet_lines(const fx::Bytes& packet, const std::string& start) {
    const std::string t(packet.begin(), packet.end());
    std::vector<std::string> out;
    for (std::size_t at = t.find(start); at != std::string::npos; at = t.find(start, at + 1))
        out.push_back(t.substr(at + start.size(), t.find_first_of(std::string("\r\0", 2), at) - at - start.size()));
    return out;
}

// The board names itself in PATH, so the hub adds its own address behind it
// when it passes the message on to its other downlinks.
TEST_F(ExportCrashmail, PathNamesTheBoardAndTheHubAddsItself) {
    Board b;
    fx::write_area(b.msgbase(), 3, {local_message("Ann Lee", "All", "Pass it on", {"To every node"})});
    b.pack();

    Hub hub = make_hub("2:250/6.0", "SECRET");
    hub.node("2:250/7.0", "");  // another downlink of the hub
    std::string out = send(b, hub);

    std::vector<Tossed> echo = read_msg_area(hub.area_dir("ECHO1"));
    ASSERT_EQ(echo.size(), 1u) << out;
    EXPECT_EQ(echo[0].kludge("PATH:").substr(0, 5), "250/6") << echo[0].kludge("PATH:");

    std::vector<std::string> pkts;
    for (const std::string& f : fx::list_dir(hub_dir_ / "pkt"))
        if (f.size() > 4 && f.substr(f.size() - 4) == ".pkt") pkts.push_back(f);
    ASSERT_EQ(pkts.size(), 1u) << out;
    const fx::Bytes forwarded = fx::read_file(hub_dir_ / ("pkt/" + pkts[0]));
    EXPECT_EQ(packet_lines(forwarded, "\x01PATH: "), std::vector<std::string>{"250/6 0"}) << out;
    EXPECT_EQ(packet_lines(forwarded, "SEEN-BY: "), std::vector<std::string>{"250/0 6 7"}) << out;
}

// Replies to mail the board imported: the REPLY line gives the answered
// MSGID exactly as it arrived, whatever its form, and the hub stores it so.
TEST_F(ExportCrashmail, ReplyGivesTheAnsweredMsgidAsItArrived) {
    Board b;
    b.cfg.set("InboundPath", "INBOUND").set("AttachPath", "ATTACH").set("SysopName", "Joe Sysop");
    fx::make_dirs(b.dir / "INBOUND");
    fx::make_dirs(b.dir / "ATTACH");
    const std::vector<std::string> ids = {"2:250/1 b2da9132", "2:250/1.0 2da91100",
                                          "<r1.15918@news.example.org> 1a2b3c41", "2:250/1 2DA91101"};
    fx::Packet in(fx::Addr("2:250/0"), fx::Addr("2:250/6"));
    in.password("SECRET");
    for (const std::string& id : ids) in.add_echo("ECHO1", id, {"Original " + id});
    in.write(b.dir / "INBOUND/00000001.PKT");
    fx::RunResult r = b.launch("VeltoIn");
    ASSERT_EQ(r.exit_code, 1) << r.out << r.err;
    std::vector<fx::BaseMessage> area = fx::read_area(b.msgbase(), 3).messages;
    ASSERT_EQ(area.size(), 1 + ids.size()) << fx::read_text(b.dir / "VELTO.LOG");
    for (std::uint32_t n = 2; n <= 1 + ids.size(); ++n)
        area.push_back(local_message("Joe Sysop", "Sysop", "Re: Test", {"Answer"}, n));
    fx::write_area(b.msgbase(), 3, area);
    b.pack();

    Hub hub = make_hub("2:250/6.0", "SECRET");
    std::string out = send(b, hub);
    std::vector<Tossed> echo = read_msg_area(hub.area_dir("ECHO1"));
    ASSERT_EQ(echo.size(), ids.size()) << out;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(ids[i]);
        EXPECT_EQ(echo[i].kludge("REPLY:"), ids[i]);
        EXPECT_EQ(echo[i].kludge("MSGID:"), "2:250/6 " + hex8(kSerial + static_cast<std::uint32_t>(i)));
    }
}

}  // namespace
