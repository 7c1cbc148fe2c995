// VeltoOut's packets read by another FidoNet implementation: ifmail's
// ifunpack (with iftoss) gates them to Internet mail and news, and the tests
// read what it hands to its mail and news programs (small scripts here that
// keep what they get): names and addresses, subject, date, MSGID and REPLY as
// Message-ID and References, origin, text lines, and for netmail the
// addressee's zone and point from INTL and TOPT, the sender's point from FMPT.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "binkd_peer.h"
#include "export_peer_board.h"
#include "kit/board_config.h"
#include "kit/msgbase_fixture.h"
#include "fixture/run.h"
#include "kit/util.h"

namespace {

const std::vector<std::pair<std::string, std::string>> kEnv = {{"TZ", "UTC"}, {"VELTO_FIXED_TIME", "774990519"}};
using peer::kSerial;
const char* const kIfunpack = "/usr/lib/ifmail/ifunpack";

// One gated message: its header lines in order and its body lines.
struct Article {
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> body;

    std::string get(const std::string& name) const {
        for (const auto& [k, v] : headers)
            if (k == name) return v;
        return "";
    }
};

Article parse_article(const std::string& text) {
    Article a;
    std::size_t pos = 0;
    bool in_body = false;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (in_body) {
            a.body.push_back(line);
        } else if (line.empty()) {
            in_body = true;
        } else if ((line[0] == ' ' || line[0] == '\t') && !a.headers.empty()) {
            a.headers.back().second += line;
        } else {
            std::size_t colon = line.find(':');
            std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
            if (!value.empty() && value[0] == ' ') value.erase(0, 1);
            a.headers.emplace_back(line.substr(0, colon), value);
        }
    }
    return a;
}

// A gateway in dir: ifmail's config as node 2:250/0, an Areas file mapping
// ECHO1 and ECHO2 to newsgroups, and capture scripts for mail and news.
class Gate {
public:
    explicit Gate(const std::string& dir) : dir_(dir) {
        for (const char* d : {"inb", "outb", "spool", "mail", "news", "log"}) fx::make_dirs(dir_ + "/" + d);
        // Keeps each input as the next numbered file of the folder given
        // first; for mail the envelope addresses go into the first line.
        fx::write_text(dir_ + "/capture.sh",
                       "#!/bin/sh\nd=\"$1\"; shift\nn=$(ls \"$d\" | wc -l)\n"
                       "{ echo \"$*\"; cat; } > \"$d/$n.txt\"\n");
        chmod((dir_ + "/capture.sh").c_str(), 0755);
        fx::write_text(dir_ + "/Areas", "ECHO1 fido.echo1 local\nECHO2 fido.echo2 local\n");
    }
    void password(const std::string& node, const std::string& pw) { passwords_ += "packetpasswd " + node + " " + pw + "\n"; }
    std::string inbound() const { return dir_ + "/inb"; }

    std::string unpack() {
        std::string c;
        c += "logfile " + dir_ + "/log/iflog\ndebugfile " + dir_ + "/log/ifdebug\nverbose 0\n";
        c += "address 2:250/0\n" + passwords_;
        c += "inbound " + dir_ + "/inb\nlistinbound " + dir_ + "/inb\nprotinbound " + dir_ + "/inb\n";
        c += "outbound " + dir_ + "/outb\nmyfqdn gate.invalid\nareas " + dir_ + "/Areas\n";
        c += "database " + dir_ + "/spool/ifdbm\nsequencer " + dir_ + "/spool/seq\n";
        c += "msgidbm " + dir_ + "/spool/ifmsgids\nnewslog " + dir_ + "/log/newslog\n";
        c += "maptabdir /usr/lib/ifmail/maptabs\ndefaultftnchar cp437\ndefaultrfcchar iso-8859-1\n";
        c += "sendmail " + dir_ + "/capture.sh " + dir_ + "/mail $F $T\n";
        c += "rnews " + dir_ + "/capture.sh " + dir_ + "/news\n";
        c += "iftoss /usr/lib/ifmail/iftoss\n";
        fx::write_text(dir_ + "/config", c);
        fx::RunResult r = fx::run_tool({kIfunpack, "-I", dir_ + "/config"}, dir_, kEnv, 60);
        EXPECT_EQ(r.exit_code, 0) << r.out;
        return r.out + fx::read_text(dir_ + "/log/iflog");
    }

    // Mail: one file per message; the first line holds the envelope.
    std::vector<std::pair<std::string, Article>> mail() const {
        std::vector<std::pair<std::string, Article>> out;
        for (std::size_t i = 0; fx::file_exists(dir_ + "/mail/" + std::to_string(i) + ".txt"); ++i) {
            std::string t = fx::read_text(dir_ + "/mail/" + std::to_string(i) + ".txt");
            std::size_t nl = t.find('\n');
            out.emplace_back(t.substr(0, nl), parse_article(t.substr(nl + 1)));
        }
        return out;
    }
    // News: rnews batches, each article after "#! rnews <length>".
    std::vector<Article> news() const {
        std::vector<Article> out;
        for (std::size_t i = 0; fx::file_exists(dir_ + "/news/" + std::to_string(i) + ".txt"); ++i) {
            std::string t = fx::read_text(dir_ + "/news/" + std::to_string(i) + ".txt");
            std::size_t pos = t.find('\n') + 1;  // the (empty) argument line
            while (pos < t.size()) {
                std::size_t nl = t.find('\n', pos);
                std::string head = t.substr(pos, nl - pos);
                if (head.rfind("#! rnews ", 0) != 0) {
                    ADD_FAILURE() << "not a batch line: " << head;
                    break;
                }
                std::size_t len = std::stoul(head.substr(9));
                std::string art = t.substr(nl + 1, len);
                if (!art.empty() && art.back() == '\n') art.pop_back();
                out.push_back(parse_article(art));
                pos = nl + 1 + len;
            }
        }
        return out;
    }

private:
    std::string dir_;
    std::string passwords_;
};

using Board = peer::ExportBoard;

// VeltoOut's one packet, into the gate's inbound.
void send(const Board& b, const Gate& gate) {
    b.pack();
    ASSERT_EQ(b.hand_to(gate.inbound()), 1);
}

using fx::local_message;

class ExportIfunpack : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(kIfunpack, X_OK) != 0)
            GTEST_SKIP() << kIfunpack << " is not installed (apt-get install ifgate): not gating";
    }
    fx::TempDir gate_dir_;
};

TEST_F(ExportIfunpack, EchomailBecomesNewsWithItsIdsAndText) {
    Board b("2:250/6");
    b.area(3, {local_message("Ann Lee", "All", "Hello gate",
                             {"First line", "", "Gr\x81\xe1" "e aus Bonn", "--- Old 1.0", "lost"}),
               local_message("Bob Wire", "Ann Lee", "Re: Hello gate", {"Hi Ann"}, 1)});
    b.area(4, {local_message("Cy Dent", "All", "Second area", {"Other text"})});
    Gate gate(gate_dir_.path());
    gate.password("2:250/6", "SECRET");
    send(b, gate);
    std::string log = gate.unpack();

    std::vector<Article> news = gate.news();
    ASSERT_EQ(news.size(), 3u) << log;
    EXPECT_TRUE(gate.mail().empty()) << log;
    const Article& first = news[0];
    EXPECT_EQ(first.get("Newsgroups"), "fido.echo1");
    EXPECT_EQ(first.get("From"), "Ann Lee <Ann.Lee@f6.n250.z2.fidonet.org>");
    EXPECT_EQ(first.get("Subject"), "Hello gate");
    EXPECT_NE(first.get("Date").find("10 Jul 1994 19:08:39"), std::string::npos) << first.get("Date");
    EXPECT_EQ(first.get("X-FTN-AREA"), "ECHO1");
    EXPECT_EQ(first.get("X-FTN-MSGID"), "2:250/6 2E4A0B1C");
    EXPECT_EQ(first.get("Message-ID"), "<" + std::to_string(kSerial) + "@f6.n250.z2.ftn>");
    EXPECT_EQ(first.get("X-FTN-PID"), "Velto v1.72");
    EXPECT_EQ(first.get("X-FTN-Tearline"), "Velto v1.72");
    EXPECT_EQ(first.get("X-FTN-Origin"), "Velto Test Board (2:250/6)");
    EXPECT_EQ(first.get("X-FTN-SEEN-BY"), "250/6");
    // The board puts itself in PATH; the gate adds itself (2:250/0) behind it.
    EXPECT_EQ(first.get("X-FTN-PATH"), "250/6 0");
    EXPECT_EQ(first.get("References"), "");
    // Code page 437 text, turned into Latin-1 by the gate.
    EXPECT_EQ(first.body, (std::vector<std::string>{"First line", "", "Gr\xfc\xdf" "e aus Bonn"}));

    const Article& reply = news[1];
    EXPECT_EQ(reply.get("X-Comment-To"), "Ann Lee");
    EXPECT_EQ(reply.get("X-FTN-MSGID"), "2:250/6 2E4A0B1D");
    EXPECT_EQ(reply.get("X-FTN-REPLY"), "2:250/6 2E4A0B1C");
    EXPECT_EQ(reply.get("References"), first.get("Message-ID"));
    EXPECT_EQ(reply.body, (std::vector<std::string>{"Hi Ann"}));

    EXPECT_EQ(news[2].get("Newsgroups"), "fido.echo2");
    EXPECT_EQ(news[2].get("X-FTN-MSGID"), "2:250/6 2E4A0B1E");
    EXPECT_EQ(news[2].body, (std::vector<std::string>{"Other text"}));
}

TEST_F(ExportIfunpack, NetmailBecomesMailToTheAddressOfItsKludges) {
    Board b("2:250/6");
    b.area(1, {local_message("Ann Lee", "Bob Wire 2:250/7", "Same zone", {"Hello Bob"}),
               local_message("Ann Lee", "Zed Zone 1:2/3", "Other zone", {"Across zones"}),
               local_message("Ann Lee", "Pat Point 2:250/7.3", "To a point", {"For a point"})});
    Gate gate(gate_dir_.path());
    gate.password("2:250/6", "SECRET");
    send(b, gate);
    std::string log = gate.unpack();

    auto mail = gate.mail();
    ASSERT_EQ(mail.size(), 3u) << log;
    EXPECT_TRUE(gate.news().empty()) << log;
    const std::string from = "Ann.Lee@f6.n250.z2.fidonet.org";
    EXPECT_EQ(mail[0].first, from + " Bob.Wire@f7.n250.z2.fidonet.org");
    EXPECT_EQ(mail[1].first, from + " Zed.Zone@f3.n2.z1.fidonet.org");
    EXPECT_EQ(mail[2].first, from + " Pat.Point@p3.f7.n250.z2.fidonet.org");
    const char* subjects[] = {"Same zone", "Other zone", "To a point"};
    const char* bodies[] = {"Hello Bob", "Across zones", "For a point"};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(subjects[i]);
        const Article& a = mail[static_cast<std::size_t>(i)].second;
        EXPECT_EQ(a.get("Subject"), subjects[i]);
        EXPECT_EQ(a.get("From"), "Ann Lee <" + from + ">");
        EXPECT_EQ(a.get("X-FTN-FLAGS"), "PVT");
        EXPECT_EQ(a.get("X-FTN-MSGID"), "2:250/6 " + std::string(i == 0 ? "2E4A0B1C" : i == 1 ? "2E4A0B1D" : "2E4A0B1E"));
        EXPECT_EQ(a.get("X-FTN-Origin"), "Velto Test Board (2:250/6)");
        EXPECT_EQ(a.body, (std::vector<std::string>{bodies[i]}));
    }
}

TEST_F(ExportIfunpack, PointBoardIsNamedWithItsPoint) {
    Board b("2:250/6.5");
    b.area(1, {local_message("Pam Point", "Bob Wire 2:250/7", "From a point", {"Netmail"})});
    b.area(3, {local_message("Pam Point", "All", "Echo from a point", {"Echomail"})});
    Gate gate(gate_dir_.path());
    gate.password("2:250/6.5", "SECRET");
    send(b, gate);
    std::string log = gate.unpack();

    const std::string from = "Pam Point <Pam.Point@p5.f6.n250.z2.fidonet.org>";
    auto mail = gate.mail();
    ASSERT_EQ(mail.size(), 1u) << log;
    EXPECT_EQ(mail[0].second.get("From"), from);
    EXPECT_EQ(mail[0].second.get("X-FTN-MSGID"), "2:250/6.5 2E4A0B1C");
    std::vector<Article> news = gate.news();
    ASSERT_EQ(news.size(), 1u) << log;
    EXPECT_EQ(news[0].get("From"), from);
    EXPECT_EQ(news[0].get("X-FTN-Origin"), "Velto Test Board (2:250/6.5)");
    EXPECT_EQ(news[0].body, (std::vector<std::string>{"Echomail"}));
}

// Oddly written messages of the message base still go out in a form the
// gate reads: no text, empty names and subject, dates of garbage or out of
// range.
TEST_F(ExportIfunpack, OddMessagesStillGate) {
    Board b("2:250/6");
    const std::vector<fx::BaseMessage> ms = peer::odd_messages();
    b.area(3, ms);
    Gate gate(gate_dir_.path());
    gate.password("2:250/6", "SECRET");
    send(b, gate);
    std::string log = gate.unpack();

    std::vector<Article> news = gate.news();
    ASSERT_EQ(news.size(), ms.size()) << log;
    EXPECT_EQ(news[0].get("Subject"), "No text");
    // The gate keeps the tear line of a text without body lines as the body.
    EXPECT_EQ(news[0].body, std::vector<std::string>{"--- Velto v1.72"});
    EXPECT_EQ(news[0].get("X-FTN-Origin"), "Velto Test Board (2:250/6)");
    EXPECT_EQ(news[1].body, (std::vector<std::string>{"Empty names and subject"}));
    EXPECT_EQ(news[2].body, (std::vector<std::string>{"x"}));
    EXPECT_EQ(news[3].body, (std::vector<std::string>{"y"}));
}

}  // namespace
