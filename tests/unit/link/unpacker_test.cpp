// The sysop's unpackers: bundles of archivers libarchive does not read, made
// by Debian's own arj and arc, unpacked by them into packets; what an
// unpacker leaves is taken as an archive's entries are, and one that fails
// or cannot be run is told apart from a damaged bundle.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fixture/run.h"
#include "fixture/unit_test.h"
#include "kit/packet_builder.h"
#include "kit/util.h"
#include "link/link.h"
#include "fixture/scoped.h"
#include "platform/platform.h"
#include "zip_maker.h"

namespace {

bool on_path(const std::string& tool) {
    return fx::run_tool({"/bin/sh", "-c", "command -v " + tool}, ".").exit_code == 0;
}

Unpacker unpacker(const std::string& line) {
    Unpacker u;
    std::string why;
    EXPECT_TRUE(parse_unpacker(line, u, why)) << line << ": " << why;
    return u;
}

TEST(UnpackerLine, IsANameASignatureAndACommandWithTheArchive) {
    Unpacker u = unpacker("ARJ 60EA arj e -y %a %d/");
    EXPECT_EQ(u.name, "ARJ");
    EXPECT_EQ(u.signature, (std::vector<std::uint8_t>{0x60, 0xEA}));
    EXPECT_EQ(unpacker_argv(u, "/in/b.mo0", "/in/.W"),
              (std::vector<std::string>{"arj", "e", "-y", "/in/b.mo0", "/in/.W/"}));
    EXPECT_EQ(unpacker_argv(unpacker("X 1a tool --pct=100%% %a"), "a b", "d"),
              (std::vector<std::string>{"tool", "--pct=100%", "a b"}));

    const struct {
        const char* line;
        const char* why;
    } bad[] = {
        {"ARJ 60EA", "expected"},
        {"ARJ 6 arj e %a", "signature"},
        {"ARJ 60GA arj e %a", "signature"},
        {"ARJ 00112233445566778899AABBCCDDEEFF00 arj e %a", "signature"},
        {"ARJ 60EA arj e %d", "no %a"},
    };
    for (const auto& c : bad) {
        Unpacker v;
        std::string why;
        EXPECT_FALSE(parse_unpacker(c.line, v, why)) << c.line;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.line << ": " << why;
    }
}

// Every Unpacker line counts, in its order, whatever the case of the key;
// commented lines and other keys do not.
TEST(UnpackerLine, EveryLineOfTheConfigurationInItsOrder) {
    fx::TempDir dir;
    const std::string cfg_path = dir / "VELTO.CFG";
    fx::write_text(cfg_path, "LogFile = X.LOG\n"
                             "Unpacker = ARJ 60EA arj e -y %a %d/\n"
                             ";Unpacker = ZOO DCA7 zoo x %a\n"
                             "UnpackerTimeout = 20\n"
                             "unpacker=ARC 1A arc x %a ; Debian's arc\n");
    std::FILE* cfg = std::fopen(cfg_path.c_str(), "r");
    ASSERT_NE(cfg, nullptr);
    std::vector<Unpacker> list;
    std::string bad, why;
    EXPECT_TRUE(read_unpackers(cfg, list, bad, why)) << bad << ": " << why;
    std::fclose(cfg);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "ARJ");
    EXPECT_EQ(list[1].name, "ARC");
    EXPECT_EQ(list[1].command, (std::vector<std::string>{"arc", "x", "%a"}));
}

class Unpackers : public fx::UnitTest {
protected:
    void SetUp() override {
        UnitTest::SetUp();
        open_log();
        platform::set_clock({[] { return static_cast<std::time_t>(0x6B000000); }, nullptr});
        for (const char* d : {"INBOUND", "FILES", "WORK"}) fx::make_dirs(dir_ / d);
        s_.inbound_path = dir_ / "INBOUND/";
        s_.attach_path = dir_ / "FILES/";
        s_.unpackers = {unpacker("ARJ 60EA arj e -y %a %d/"), unpacker("ARC 1A arc x %a")};
        p1_ = packet("first");
        p2_ = packet("second, a little longer");
        fx::write_file(dir_ / "WORK/2DB5DB00.PKT", p1_);
        fx::write_file(dir_ / "WORK/2DB5DB01.PKT", p2_);
    }
    zipfx::Bytes packet(const std::string& text) {
        fx::Packet p("2:250/1", "2:250/101");
        p.add_echo("VELTO.TEST", "2:250/1 00000001", {text});
        return p.bytes();
    }
    // An archive of the two packets made by the real archiver.
    zipfx::Bytes archive(const std::vector<std::string>& argv, const std::string& out) {
        fx::RunResult r = fx::run_tool(argv, dir_ / "WORK");
        EXPECT_EQ(r.exit_code, 0) << r.out;
        zipfx::Bytes b = fx::read_file(dir_ / ("WORK/" + out));
        std::filesystem::remove(dir_ / ("WORK/" + out));
        return b;
    }
    std::string script(const std::string& name, const std::string& body) {
        const std::string path = dir_ / ("WORK/" + name);
        fx::write_text(path, "#!/bin/sh\n" + body);
        chmod(path.c_str(), 0755);
        return path;
    }
    std::vector<std::string> inbound() { return fx::list_dir(dir_ / "INBOUND"); }
    void put(const std::string& name, const zipfx::Bytes& b) { fx::write_file(dir_ / ("INBOUND/" + name), b); }

    fx::ScopedCwd cwd_{dir_.path()};
    LinkSettings s_;
    std::unique_ptr<LinkRun> run_ = std::make_unique<LinkRun>(s_);  // a new one for each round
    zipfx::Bytes p1_, p2_;
};

TEST_F(Unpackers, ArjAndArcBundlesOfDebiansArchiversBecomePackets) {
    if (!on_path("arj") || !on_path("arc")) GTEST_SKIP() << "arj or arc is not installed";
    const std::string arj = fx::run_tool({"/bin/sh", "-c", "command -v arj"}, ".").out;
    const std::string arc = fx::run_tool({"/bin/sh", "-c", "command -v arc"}, ".").out;
    const zipfx::Bytes a = archive({arj.substr(0, arj.find('\n')), "a", "-y", "B.ARJ", "2DB5DB00.PKT", "2DB5DB01.PKT"},
                                   "B.ARJ");
    const zipfx::Bytes c = archive({arc.substr(0, arc.find('\n')), "a", "B.ARC", "2DB5DB00.PKT", "2DB5DB01.PKT"},
                                   "B.ARC");
    for (const zipfx::Bytes* b : {&a, &c}) {
        put("00fa0001.mo0", *b);
        EXPECT_EQ(link_in(*run_), StepResult::clean) << log_text();
        ASSERT_EQ(inbound(), (std::vector<std::string>{"6B000000.PKT", "6B000001.PKT"})) << log_text();
        EXPECT_EQ(fx::read_file(dir_ / "INBOUND/6B000000.PKT"), p1_);
        EXPECT_EQ(fx::read_file(dir_ / "INBOUND/6B000001.PKT"), p2_);
        for (const std::string& n : inbound()) std::filesystem::remove(dir_ / ("INBOUND/" + n));
        run_ = std::make_unique<LinkRun>(s_);
    }

    // Without an unpacker for it an ARJ bundle is what it was before: damaged.
    s_.unpackers.clear();
    put("00fa0001.tu0", a);
    EXPECT_EQ(link_in(*run_), StepResult::problems);
    EXPECT_EQ(log_lines("!!!"), (std::vector<std::string>{base_ +
                                                          "INBOUND/00fa0001.tu0 is damaged (Unrecognized archive "
                                                          "format) ... renamed " +
                                                          base_ + "INBOUND/00fa0001.tu0.BAD."}));
    EXPECT_EQ(inbound(), (std::vector<std::string>{"00fa0001.tu0.BAD"}));
    std::filesystem::remove(dir_ / "INBOUND/00fa0001.tu0.BAD");

    // A cut archive: the unpacker fails on it, it is set aside whole and
    // nothing it may have got out of it becomes a packet.
    s_.unpackers = {unpacker("ARJ 60EA arj e -y %a %d/"), unpacker("ARC 1A arc x %a")};
    for (const zipfx::Bytes* b : {&a, &c}) {
        const zipfx::Bytes cut(b->begin(), b->begin() + static_cast<long>(b->size() - 20));
        put("00fa0001.we0", cut);
        EXPECT_EQ(link_in(*run_), StepResult::problems);
        EXPECT_EQ(inbound(), (std::vector<std::string>{"00fa0001.we0.BAD"})) << log_text();
        EXPECT_EQ(fx::read_file(dir_ / "INBOUND/00fa0001.we0.BAD"), cut);
        std::filesystem::remove(dir_ / "INBOUND/00fa0001.we0.BAD");
    }
}

// What the unpacker leaves is looked at as an archive's entries are: links
// are not followed, names lose their directories, other files keep the
// bundle as .BAD; its directory is gone afterwards.
TEST_F(Unpackers, WhatAnUnpackerLeavesIsTakenAsArchiveEntries) {
    fx::write_text(dir_ / "secret.txt", "not mail");
    const std::string tool = script("leave.sh", "cd \"$2\" && cp \"$3\" a.pkt && mkdir -p sub && cp \"$4\" sub/b.pkt "
                                                "&& ln -s \"$5\" c.pkt\n");
    s_.unpackers = {unpacker("T 1A " + tool + " %a %d " + std::string(dir_ / "WORK/2DB5DB00.PKT") + " " +
                             std::string(dir_ / "WORK/2DB5DB01.PKT") + " " + std::string(dir_ / "secret.txt"))};
    put("00fa0001.sa0", zipfx::Bytes(10, 0x1A));
    EXPECT_EQ(link_in(*run_), StepResult::clean) << log_text();
    EXPECT_EQ(inbound(), (std::vector<std::string>{"6B000000.PKT", "6B000001.PKT"}));
    EXPECT_EQ(fx::read_file(dir_ / "INBOUND/6B000000.PKT"), p1_);
    EXPECT_EQ(fx::read_file(dir_ / "INBOUND/6B000001.PKT"), p2_);
    EXPECT_FALSE(std::filesystem::exists(dir_ / ("INBOUND/" + std::string(kUnpackDirName))));

    const std::string other = script("other.sh", "cd \"$2\" && cp \"$3\" a.pkt && echo hi > readme.txt\n");
    s_.unpackers = {unpacker("T 1A " + other + " %a %d " + std::string(dir_ / "WORK/2DB5DB00.PKT"))};
    run_ = std::make_unique<LinkRun>(s_);
    for (const std::string& n : inbound()) std::filesystem::remove(dir_ / ("INBOUND/" + n));
    put("00fa0001.sa1", zipfx::Bytes(10, 0x1A));
    EXPECT_EQ(link_in(*run_), StepResult::problems);
    EXPECT_EQ(inbound(), (std::vector<std::string>{"00fa0001.sa1.BAD", "6B000000.PKT"}));
}

// An unpacker that cannot be run, or runs too long, is the board's trouble,
// not the bundle's: the bundle stays for the next round with a line saying why.
TEST_F(Unpackers, AnUnpackerThatCannotDoItsWorkLeavesTheBundle) {
    const std::string slow = script("slow.sh", "sleep 30\n");
    const struct {
        std::string line;
        int timeout;
        const char* says;
    } cases[] = {
        {"T 1A no-such-unpacker-here %a", 300, "no-such-unpacker-here cannot be run: No such file or directory"},
        {"T 1A " + slow + " %a", 1, "took longer than 1 seconds"},
    };
    for (const auto& c : cases) {
        s_.unpackers = {unpacker(c.line)};
        s_.unpacker_timeout = c.timeout;
        put("00fa0001.fr0", zipfx::Bytes(10, 0x1A));
        EXPECT_EQ(link_in(*run_), StepResult::problems) << c.line;
        EXPECT_EQ(inbound(), (std::vector<std::string>{"00fa0001.fr0"})) << c.line;
        EXPECT_NE(log_text().find(c.says), std::string::npos) << log_text();
        EXPECT_NE(log_text().find("it stays for the next round"), std::string::npos) << log_text();
    }
}

}  // namespace
