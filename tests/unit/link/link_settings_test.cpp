// VeltoLink's own keys of VELTO.CFG: numbers are whole numbers in their
// range; anything else stops the run with a line naming the key and value.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/log.h"
#include "common/tracked.h"
#include "fixture/scoped.h"
#include "fixture/unit_test.h"
#include "kit/util.h"
#include "link/link.h"

namespace {

// Feeds configurations to VeltoLink's settings reader and checks which values it takes and which
// lines stop it. The fixture's read() writes a VELTO.CFG with the case's text last, opens it and
// hands it to read_link_settings, which also opens the log. Accepted values are compared in the
// test's own process. Refused ones end the process, so they run inside EXPECT_EXIT, and the parent
// then looks for the message in VELTO.LOG on disk, a file removed before each such case so that an
// old message cannot pass for a new one.
class LinkSettingsTest : public fx::UnitTest {
protected:
    LinkSettingsTest() : UnitTest("VeltoLink") {}
    void TearDown() override {
        if (std::FILE* f = get_log_file()) close_tracked(f);  // the log the settings opened
        UnitTest::TearDown();
    }
    // A board's VELTO.CFG with one more line.
    LinkSettings read(const std::string& line) {
        // The fixed keys are the same for all cases, so a difference in the outcome comes from the
        // added text. An empty line adds just a blank one.
        fx::write_text(dir_ / "VELTO.CFG",
                       "LogFile        = VELTO.LOG\n"
                       "OutboundPath   = OUTBOUND\n"
                       "InboundPath    = INBOUND\n"
                       "MailerOutPath  = MAILER\n"
                       "AttachPath     = FILES\n"
                       "BBSAddress     = 2:250/101\n"
                       "HUBAddress     = 2:250/1\n"
                       "BinkdOutbound  = /var/spool/binkd/outbound\n" +
                           line + "\n");
        std::string name = "VELTO.CFG";
        std::FILE* cfg = open_tracked(name, "rt");
        EXPECT_NE(cfg, nullptr);
        return read_link_settings(cfg, true);
    }

    // The base class, with dir_, is built before this member, so the directory is there to change
    // into and read() can open VELTO.CFG by its bare name.
    fx::ScopedCwd cwd_{dir_.path()};
};

TEST_F(LinkSettingsTest, NumbersInRangeAreTaken) {
    // BundleMaxSize counts units of 2^20 bytes. Its top value is 2^44 - 1, which shifted by 20
    // bits gives 2^64 - 2^20 and still fits in 64 bits; one more would give 2^64 and wrap to 0.
    const struct {
        const char* line;
        int zone;
        std::uint64_t max_bytes;
        std::uint32_t max_ratio;
    } cases[] = {
        {"", 2, 256ull << 20, 200},  // the defaults; the zone is BBSAddress's
        {"BinkdZone = 32767", 32767, 256ull << 20, 200},
        {"BundleMaxSize = 1", 2, 1ull << 20, 200},
        {"BundleMaxSize = 17592186044415", 2, 17592186044415ull << 20, 200},
        {"BundleMaxRatio = 4294967295", 2, 256ull << 20, 4294967295u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        LinkSettings s = read(c.line);
        EXPECT_EQ(s.binkd_zone, c.zone);
        EXPECT_EQ(s.bundle_max_bytes, c.max_bytes);
        EXPECT_EQ(s.bundle_max_ratio, c.max_ratio);
        // Closing does not clear the pointer here, so it is reset too; otherwise TearDown would
        // close the same log again.
        close_tracked(get_log_file());
        set_log_file(nullptr);
    }
}

TEST_F(LinkSettingsTest, OtherValuesStopTheRunNamingKeyAndValue) {
    const struct {
        const char* key;
        const char* value;
        const char* most;
    } cases[] = {
        {"BinkdZone", "-1", "32767"},
        {"BinkdZone", "0", "32767"},
        {"BinkdZone", "32768", "32767"},  // past what an address holds
        {"BinkdZone", "+2", "32767"},
        {"BinkdZone", "2x", "32767"},
        {"BundleMaxSize", "-5", "17592186044415"},             // would wrap to a huge limit
        {"BundleMaxSize", "17592186044416", "17592186044415"},  // its bytes overflow
        {"BundleMaxSize", "99999999999999999999", "17592186044415"},
        {"BundleMaxRatio", "4294967296", "4294967295"},
        {"BundleMaxRatio", "1.5", "4294967295"},
    };
    for (const auto& c : cases) {
        const std::string line = std::string(c.key) + " = " + c.value;
        SCOPED_TRACE(line);
        std::remove((dir_ / "VELTO.LOG").c_str());
        // The child must exit with 1; if read() returns, exit(0) fails the case. The empty pattern
        // accepts whatever is on stderr.
        EXPECT_EXIT(
            {
                (void)read(line);
                std::exit(0);
            },
            ::testing::ExitedWithCode(1), "");
        const std::string expected = " !!! VELTO.CFG: " + std::string(c.key) + " " + c.value + " is not a whole number from 1 to " + c.most +
                                     " ... exiting.\n";
        EXPECT_NE(fx::read_text(dir_ / "VELTO.LOG").find(expected), std::string::npos)
            << fx::read_text(dir_ / "VELTO.LOG");
    }
}

// An Unpacker line that is not of the form stops the run, naming the line
// and what is wrong with it; the lines before it do not help it through.
TEST_F(LinkSettingsTest, ABadUnpackerLineStopsTheRun) {
    // In the second case the ARC line is well formed, yet the ZOO line after it must still stop
    // the run: DCA is three hex digits, one and a half bytes.
    const struct {
        const char* lines;
        const char* says;
    } cases[] = {
        {"Unpacker = ARJ 60EA", "Unpacker = ARJ 60EA: expected <name> <signature in hex> <command with %a and %d>"},
        {"Unpacker = ARC 1A arc x %a\nUnpacker = ZOO DCA arc x %a",
         "Unpacker = ZOO DCA arc x %a: the signature DCA is not 1 to 16 bytes in hex"},
        {"Unpacker = ARJ 60EA arj e -y %d", "Unpacker = ARJ 60EA arj e -y %d: the command has no %a (the archive)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        std::remove((dir_ / "VELTO.LOG").c_str());
        EXPECT_EXIT(
            {
                (void)read(c.lines);
                std::exit(0);
            },
            ::testing::ExitedWithCode(1), "");
        const std::string log = fx::read_text(dir_ / "VELTO.LOG");
        EXPECT_NE(log.find(" !!! VELTO.CFG: " + std::string(c.says) + " ... exiting.\n"), std::string::npos) << log;
    }
}

}  // namespace
