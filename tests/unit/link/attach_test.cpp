// The ledger of received files and the claims on it: what a planted or
// damaged ledger may not open, what a stopped run's claim keeps, and which
// changes of a received file end its claimability.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/packet.h"
#include "common/stored_msg.h"
#include "fixture/scoped.h"
#include "fixture/unit_test.h"
#include "kit/util.h"
#include "link/attach.h"
#include "link/link.h"
#include "platform/platform.h"

namespace {

constexpr std::uint16_t kTransit = kAttrFileAttached | kAttrKillSent | kAttrInTransit;

class Attach : public fx::UnitTest {
protected:
    void SetUp() override {
        UnitTest::SetUp();
        open_log();
        platform::set_clock({[] { return static_cast<std::time_t>(1797940000); }, nullptr});
        fx::make_dirs(dir_ / "FILES");
        fx::make_dirs(dir_ / "MAILER");
        s_.attach_path = "FILES/";
        s_.mailer_out_path = "MAILER/";
    }
    // A stored message to stand for the claimant (its bytes make its fingerprint).
    std::string message(int n, const std::string& text) {
        std::string path = "MAILER/" + std::to_string(n) + ".MSG";
        fx::write_text(dir_ / path, text);
        return path;
    }
    // A file as VeltoLink in takes it: recorded, then moved into FILES.
    void receive(const std::string& name, const std::string& text) {
        fx::make_dirs(dir_ / "IN");
        fx::write_text(dir_ / ("IN/" + name), text);
        ASSERT_EQ(record_received_file(s_.attach_path, name, fingerprint("IN/" + name)), 0);
        std::filesystem::rename(dir_ / ("IN/" + name), dir_ / ("FILES/" + name));
    }
    // The files admitted, or "wait".
    std::vector<std::string> admit(const std::string& msg, const std::string& subject, std::uint16_t attr = kTransit) {
        AttachGate gate(s_);
        std::vector<AttachedFile> files;
        if (gate.admit(msg, attr, subject, files) == AttachOutcome::wait) return {"wait"};
        std::vector<std::string> out;
        for (const AttachedFile& f : files)
            out.push_back((f.send_once ? "^" : "") + std::filesystem::path(f.host).filename().string());
        return out;
    }
    std::vector<std::string> refusals() {
        std::vector<std::string> out;
        for (const std::string& l : log_lines("!!!"))
            if (l.find(" refused (") != std::string::npos) out.push_back(l.substr(l.find(" refused (") + 10));
        return out;
    }

    fx::ScopedCwd cwd_{dir_.path()};  // the ledger lives in the board directory
    LinkSettings s_;
};

TEST_F(Attach, APlantedOrDamagedLedgerOpensNoPath) {
    fx::write_text(dir_ / "FILES/ok.txt", "fine!");
    fx::write_text(dir_ / "VELTO.CFG", "LogFile = X\n");
    const std::string ok = fingerprint("FILES/ok.txt");
    fx::write_text(dir_ / kLedgerName,
                   "# comment\n"
                   "../VELTO.CFG 12:ab 0 - -\n"
                   "/etc/passwd 1:ab 0 - -\n"
                   "a\\b 1:ab 0 - -\n"
                   "ok.txt " +
                       ok +
                       " 0 - -\n"
                       "two.txt 5:ab 0\n"
                       "who.txt 5:ab 0 ../1.MSG 5:ab\n"
                       "odd.txt 5:ab 0 1.MSG xyz\n"
                       "big.txt 5 0 - -\n"
                       "tail.txt 5:ab 0 - -");  // no line end: cut off while written
    std::vector<LedgerEntry> e;
    ASSERT_TRUE(read_ledger(e));
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].name, "ok.txt");
    EXPECT_EQ(log_lines("!!!"),
              (std::vector<std::string>{
                  "RECEIVED.LDG: line 2 is not a received file (../VELTO.CFG 12:ab 0 - -) ... left out.",
                  "RECEIVED.LDG: line 3 is not a received file (/etc/passwd 1:ab 0 - -) ... left out.",
                  "RECEIVED.LDG: line 4 is not a received file (a\\b 1:ab 0 - -) ... left out.",
                  "RECEIVED.LDG: line 6 is not a received file (two.txt 5:ab 0) ... left out.",
                  "RECEIVED.LDG: line 7 is not a received file (who.txt 5:ab 0 ../1.MSG 5:ab) ... left out.",
                  "RECEIVED.LDG: line 8 is not a received file (odd.txt 5:ab 0 1.MSG xyz) ... left out.",
                  "RECEIVED.LDG: line 9 is not a received file (big.txt 5 0 - -) ... left out.",
                  "RECEIVED.LDG: line 10 is not a received file (tail.txt 5:ab 0 - -) ... left out.",
              }));
    // Only the one good entry can be claimed; the board's file is no entry.
    const std::string m = message(1, "one");
    EXPECT_EQ(admit(m, "FILES\\ok.txt FILES\\VELTO.CFG ..\\VELTO.CFG"), (std::vector<std::string>{"^ok.txt"}));
    EXPECT_EQ(refusals(), (std::vector<std::string>{"not received for it) ... sent without it.",
                                                    "outside AttachPath) ... sent without it."}));
}

TEST_F(Attach, AClaimHoldsForItsMessageAloneAcrossRuns) {
    receive("r.zip", "zipped");
    const std::string first = message(1, "first");
    EXPECT_EQ(admit(first, "FILES\\R.ZIP"), (std::vector<std::string>{"^r.zip"}));
    // The run stopped before the hand-over: the next one finds the same
    // message and lets it have its file again; another message never.
    EXPECT_EQ(admit(first, "FILES\\R.ZIP"), (std::vector<std::string>{"^r.zip"}));
    const std::string other = message(2, "second");
    EXPECT_EQ(admit(other, "r.zip"), std::vector<std::string>{});
    // A new message under the first one's name is another message.
    const std::string reused = message(1, "a later message");
    EXPECT_EQ(admit(reused, "r.zip"), std::vector<std::string>{});
    EXPECT_EQ(refusals(), (std::vector<std::string>{"sent with another message) ... sent without it.",
                                                    "sent with another message) ... sent without it."}));
    // Another file of that name is not recorded while this one is there...
    fx::write_text(dir_ / "IN/R.ZIP", "another zip");
    EXPECT_EQ(record_received_file(s_.attach_path, "R.ZIP", fingerprint("IN/R.ZIP")), 0);
    std::vector<LedgerEntry> e;
    ASSERT_TRUE(read_ledger(e));
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].name + " " + e[0].claimant, "r.zip 1.MSG");
    // ...but once binkd sent and removed it, one received later is new.
    std::filesystem::remove(dir_ / "FILES/r.zip");
    std::filesystem::remove(dir_ / "IN/R.ZIP");
    receive("R.ZIP", "another zip");
    ASSERT_TRUE(read_ledger(e));
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].name, "R.ZIP");
    EXPECT_EQ(e[0].size, 11u);
    EXPECT_EQ(e[0].claimant, "");
    EXPECT_EQ(admit(other, "r.zip"), (std::vector<std::string>{"^R.ZIP"}));
}

TEST_F(Attach, AReceivedFileChangedSinceItCameIsNoLongerItsMessages) {
    const struct {
        const char* what;
        void (*change)(const std::string& files);
    } cases[] = {
        {"grown", [](const std::string& f) { fx::write_text(f + "/r.txt", "received and then some"); }},
        {"the same size, other bytes", [](const std::string& f) { fx::write_text(f + "/r.txt", "RECEIVED"); }},
        {"a link now",
         [](const std::string& f) {
             std::filesystem::remove(f + "/r.txt");
             fx::write_text(f + "/../SECRET", "secret");
             ASSERT_EQ(::symlink("../SECRET", (f + "/r.txt").c_str()), 0);
         }},
        {"gone", [](const std::string& f) { std::filesystem::remove(f + "/r.txt"); }},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(dir_ / "FILES/r.txt");
        receive("r.txt", "received");
        c.change(dir_ / "FILES");
        EXPECT_EQ(admit(message(1, c.what), "r.txt"), std::vector<std::string>{}) << c.what;
    }
}

TEST_F(Attach, AClaimThatCannotBeRecordedWaits) {
    receive("r.txt", "received");
    const std::string before = fx::read_text(dir_ / kLedgerName);
    const std::string m = message(1, "one");
    {
        fx::ScopedFileSizeLimit full(40);  // the ledger's header line is longer
        EXPECT_EQ(admit(m, "r.txt"), (std::vector<std::string>{"wait"}));
    }
    EXPECT_EQ(fx::read_text(dir_ / kLedgerName), before);
    EXPECT_EQ(admit(m, "r.txt"), (std::vector<std::string>{"^r.txt"}));
}

// A ledger that is a link (planted) is neither read nor written through: the
// message waits, and nothing outside the board changes.
TEST_F(Attach, ALedgerThatIsALinkIsNeverFollowed) {
    receive("r.txt", "received");
    const std::string outside = dir_ / "../attach-test-outside.ldg";
    std::filesystem::rename(dir_ / kLedgerName, outside);
    const std::string planted = fx::read_text(outside);
    ASSERT_EQ(::symlink(outside.c_str(), (dir_ / kLedgerName).c_str()), 0);
    EXPECT_EQ(admit(message(1, "one"), "r.txt"), (std::vector<std::string>{"wait"}));
    fx::write_text(dir_ / "IN/s.txt", "another");
    EXPECT_EQ(record_received_file(s_.attach_path, "s.txt", fingerprint("IN/s.txt")), 1);
    EXPECT_EQ(fx::read_text(outside), planted);
    EXPECT_TRUE(std::filesystem::is_symlink(dir_ / kLedgerName));
    std::filesystem::remove(outside);
}

}  // namespace
