// The install step and the Debian package: the programs with a man page
// each, the sysop's manual as the README, the system's files (settings,
// logrotate, systemd units) as Debian's tools want them, and binkd's example
// configuration as Debian's binkd takes it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fixture/run.h"
#include "kit/util.h"

namespace fs = std::filesystem;

namespace {

// Runs a shell command, returns its exit status and appends what it printed.
int run_shell(const std::string& cmd, std::string* out) {
    fx::RunResult r = fx::run_tool({"/bin/sh", "-c", cmd}, ".", {}, 600);
    *out += r.out;
    return r.exit_code;
}

bool have(const char* tool) {
    std::string probe;
    return run_shell(std::string("command -v ") + tool, &probe) == 0;
}

std::string quote(const std::string& s) { return "'" + s + "'"; }

const std::vector<std::string> kPrograms = {"VeltoOut",   "VeltoIn",          "GAZER",      "VeltoLink",
                                            "velto-dump", "velto-mail-round", "velto-nntpd"};
const std::vector<std::string> kDocs = {"share/doc/velto/README.md",
                                        "share/doc/velto/file-formats.md",
                                        "share/doc/velto/copyright",
                                        "share/doc/velto/changelog.gz",
                                        "share/doc/velto/examples/binkd/binkd.cfg",
                                        "share/doc/velto/examples/system/velto-mail-round.service"};
// Only in the package: a build from source writes nothing outside its prefix.
const std::vector<std::string> kSystemFiles = {"etc/velto/mail-round.conf", "etc/logrotate.d/velto",
                                               "lib/systemd/system/velto-mail-round.service",
                                               "lib/systemd/system/velto-mail-round.timer",
                                               "lib/systemd/system/velto-nntpd.service",
                                               "lib/systemd/system/velto-nntpd.socket",
                                               "lib/systemd/system/velto-nntpd@.service"};

// The installed README is the sysop's manual, not the developers' page.
void expect_sysop_manual(const std::string& text) {
    for (const char* dev : {"./demo.sh", "./test.sh", "build/tools", "ctest"})
        EXPECT_EQ(text.find(dev), std::string::npos) << "the installed README names " << dev;
    for (const char* part : {"apt install ./velto_", "VeltoLink check", "velto-mail-round.timer", "velto-dump msg"})
        EXPECT_NE(text.find(part), std::string::npos) << "the installed README lacks " << part;
}

// What a package holds, unpacked into dir.
std::string build_deb(const fx::TempDir& dir) {
    std::string out;
    EXPECT_EQ(run_shell("cd " + quote(VELTO_BIN_DIR) + " && " + VELTO_CPACK + " -G DEB -B " + quote(dir.path()) +
                            " --config CPackConfig.cmake",
                        &out),
              0)
        << out;
    std::vector<std::string> debs;
    for (const auto& e : fs::directory_iterator(dir.path()))
        if (e.path().extension() == ".deb") debs.push_back(e.path().string());
    EXPECT_EQ(debs.size(), 1u) << out;
    return debs.empty() ? "" : debs[0];
}

}  // namespace

TEST(Package, InstallPutsProgramsAndManPagesInPlace) {
    fx::TempDir dir;
    std::string out;
    ASSERT_EQ(
        run_shell(std::string(VELTO_CMAKE) + " --install " + quote(VELTO_BIN_DIR) + " --prefix " + quote(dir.path()),
                  &out),
        0)
        << out;
    for (const auto& prog : kPrograms) {
        const fs::path bin = dir / ("bin/" + prog);
        ASSERT_TRUE(fs::exists(bin)) << prog << "\n" << out;
        EXPECT_NE(fs::status(bin).permissions() & fs::perms::others_exec, fs::perms::none) << prog;
        EXPECT_TRUE(fs::exists(dir / ("share/man/man1/" + prog + ".1.gz")) ||
                    fs::exists(dir / ("share/man/man8/" + prog + ".8.gz")))
            << prog << " has no man page";
    }
    // Every installed program is one of those: a new one needs its man page.
    for (const auto& e : fs::directory_iterator(dir / "bin"))
        EXPECT_NE(std::find(kPrograms.begin(), kPrograms.end(), e.path().filename().string()), kPrograms.end())
            << e.path();
    for (const auto& rel : kDocs) EXPECT_TRUE(fs::exists(dir / rel)) << rel;
    for (const auto& rel : kSystemFiles) EXPECT_FALSE(fs::exists(dir / rel)) << rel;
    expect_sysop_manual(fx::read_text(dir / "share/doc/velto/README.md"));
    // The installed GAZER runs on its own (no build tree needed): usage, exit 1.
    out.clear();
    EXPECT_EQ(run_shell(quote(dir / "bin/GAZER") + " </dev/null", &out), 1) << out;
    EXPECT_NE(out.find("GAZER"), std::string::npos) << out;
    out.clear();
    EXPECT_EQ(run_shell(quote(dir / "bin/velto-mail-round") + " --version", &out), 0) << out;
    EXPECT_EQ(out, "velto-mail-round (Velto) 1.72\n");

    // A new board and a whole mail round, with nothing but the installed
    // programs: the round finds them beside itself.
    out.clear();
    const std::string board = dir / "board";
    ASSERT_EQ(run_shell(quote(dir / "bin/VeltoLink") + " new-board " + quote(board) +
                            " --address 2:250/101 --hub 2:250/1 --sysop 'Ann Keeper' --binkd-outbound " +
                            quote(dir / "outb") + " 2>&1",
                        &out),
              0)
        << out;
    fx::make_dirs(dir / "outb");
    out.clear();
    EXPECT_EQ(run_shell("env -i PATH=/usr/bin:/bin VELTO_ROUND_CONFIG=/dev/null BOARD=" + quote(board) + " " +
                            quote(dir / "bin/velto-mail-round") + " 2>&1",
                        &out),
              0)
        << out;
    std::string log;
    run_shell("cat " + quote(board + "/VELTO.LOG"), &log);
    // Four runs ended (VeltoLink in and out log nothing more when there is nothing to do).
    std::size_t ends = 0;
    for (std::size_t at = 0; (at = log.find("Program ended normally", at)) != std::string::npos; ++at) ++ends;
    EXPECT_EQ(ends, 4u) << log;
    // velto-dump reads the new board's area.
    out.clear();
    EXPECT_EQ(run_shell(quote(dir / "bin/velto-dump") + " area " + quote(board + "/MSGBASE") + " 1", &out), 0) << out;
    EXPECT_NE(out.find("NETMAIL opened"), std::string::npos) << out;
}

TEST(Package, DebianPackageHoldsWhatASysopNeeds) {
    if (!have("dpkg-deb") || !have("dpkg-shlibdeps")) GTEST_SKIP() << "dpkg-dev not installed: cannot build a .deb";
    fx::TempDir dir;
    const std::string deb = build_deb(dir);
    ASSERT_FALSE(deb.empty());
    EXPECT_NE(fs::path(deb).filename().string().find("velto_1.72"), std::string::npos) << deb;

    std::string listing;
    ASSERT_EQ(run_shell("dpkg-deb -c " + quote(deb), &listing), 0) << listing;
    for (const auto& prog : kPrograms) {
        EXPECT_NE(listing.find("./usr/bin/" + prog + "\n"), std::string::npos) << prog << "\n" << listing;
        EXPECT_TRUE(listing.find("./usr/share/man/man1/" + prog + ".1.gz") != std::string::npos ||
                    listing.find("./usr/share/man/man8/" + prog + ".8.gz") != std::string::npos)
            << prog;
    }
    for (const auto& rel : kDocs) EXPECT_NE(listing.find("./usr/" + rel), std::string::npos) << rel;
    for (const auto& rel : kSystemFiles) EXPECT_NE(listing.find("./" + rel), std::string::npos) << rel;
    // Nothing of the test build goes into the package.
    EXPECT_EQ(listing.find("_test"), std::string::npos) << listing;

    std::string info;
    ASSERT_EQ(run_shell("dpkg-deb -f " + quote(deb) + " Package Version Depends Description", &info), 0) << info;
    EXPECT_NE(info.find("Package: velto"), std::string::npos) << info;
    EXPECT_NE(info.find("Version: 1.72"), std::string::npos) << info;
    // Depends as dpkg-shlibdeps finds them: every library, with its version.
    for (const char* lib : {"libarchive13 (>= ", "libc6 (>= ", "libgcc-s1 (>= ", "libstdc++6 (>= "})
        EXPECT_NE(info.find(lib), std::string::npos) << lib << "\n" << info;
    for (const auto& prog : kPrograms) EXPECT_NE(info.find(prog), std::string::npos) << prog << "\n" << info;

    std::string conffiles;
    ASSERT_EQ(run_shell("dpkg-deb --info " + quote(deb) + " conffiles", &conffiles), 0) << conffiles;
    EXPECT_EQ(conffiles, "/etc/velto/mail-round.conf\n/etc/logrotate.d/velto\n");

    std::string unpacked;
    const std::string root = dir / "root";
    ASSERT_EQ(run_shell("dpkg-deb -x " + quote(deb) + " " + quote(root), &unpacked), 0) << unpacked;
    expect_sysop_manual(fx::read_text(root + "/usr/share/doc/velto/README.md"));
    // The settings file names the board the logrotate rule rotates the log of.
    EXPECT_NE(fx::read_text(root + "/etc/velto/mail-round.conf").find("\nBOARD=/var/spool/ftn/bbs\n"),
              std::string::npos);
    EXPECT_NE(fx::read_text(root + "/etc/logrotate.d/velto").find("\n/var/spool/ftn/bbs/VELTO.LOG {"),
              std::string::npos);
    // logrotate takes the rule (its su line needs the user ftn of Debian's binkd).
    std::string passwd;
    if (have("logrotate") && run_shell("getent passwd ftn", &passwd) == 0) {
        std::string out;
        EXPECT_EQ(run_shell("logrotate -d -s " + quote(dir / "state") + " " + quote(root + "/etc/logrotate.d/velto") +
                                " 2>&1",
                            &out),
                  0)
            << out;
        EXPECT_EQ(out.find("error"), std::string::npos) << out;
    }
}

TEST(Package, LintianFindsNoError) {
    if (!have("dpkg-shlibdeps") || !have("lintian")) GTEST_SKIP() << "lintian or dpkg-dev not installed";
    fx::TempDir dir;
    const std::string deb = build_deb(dir);
    ASSERT_FALSE(deb.empty());
    std::string out;
    run_shell("lintian --no-tag-display-limit " + quote(deb) + " 2>&1", &out);
    // Errors and warnings both: each is a fault a sysop's apt or Debian would see.
    for (const auto& line : fx::split_lines(out))
        EXPECT_TRUE(line.rfind("E: ", 0) != 0 && line.rfind("W: ", 0) != 0) << line;
}

// The units as shipped, checked by systemd itself. The service starts the
// installed velto-mail-round, which is the build tree's one here.
TEST(Package, SystemdAcceptsTheUnits) {
    if (!have("systemd-analyze")) GTEST_SKIP() << "systemd-analyze not installed";
    fx::TempDir dir;
    std::string service = fx::read_text(std::string(VELTO_SOURCE_DIR) + "/packaging/velto-mail-round.service");
    const std::string exec = "\nExecStart=velto-mail-round\n";
    std::size_t at = service.find(exec);
    ASSERT_NE(at, std::string::npos) << service;
    service.replace(at, exec.size(), "\nExecStart=" + std::string(VELTO_BIN_DIR) + "/velto-mail-round\n");
    fx::write_text(dir / "velto-mail-round.service", service);
    fx::write_file(dir / "velto-mail-round.timer",
                   fx::read_file(std::string(VELTO_SOURCE_DIR) + "/packaging/velto-mail-round.timer"));
    std::string out;
    int rc =
        run_shell("cd " + quote(dir.path()) +
                      " && systemd-analyze verify --man=no ./velto-mail-round.service ./velto-mail-round.timer 2>&1",
                  &out);
    if (out.find("Failed to initialize") != std::string::npos ||
        out.find("Unit sysinit.target not found") != std::string::npos)
        GTEST_SKIP() << "systemd-analyze cannot run here: " << out;
    EXPECT_EQ(rc, 0) << out;
    // Unknown or misspelt keys are only warned of.
    EXPECT_EQ(out, "");
}

// Debian's binkd, as its package ships it, takes the example configuration
// once the board is set up as the README says: every line parses and every
// directory is one binkd can use. Paths are moved under a temporary root.
TEST(Package, StockBinkdTakesTheExampleConfig) {
    if (!have("binkd")) GTEST_SKIP() << "binkd not installed";
    fx::TempDir dir;
    const std::string spool = dir / "var/spool/ftn", logdir = dir / "var/log/binkd";
    // What Debian's binkd package makes.
    for (const std::string& d : {spool + "/inb", spool + "/outb", logdir}) fx::make_dirs(d);
    // The README's set-up: the board and the temporary inbound.
    fx::RunResult r = fx::run_program("VeltoLink", dir.path(),
                                      {"new-board", spool + "/bbs", "--address", "2:250/101", "--hub", "2:250/1",
                                       "--sysop", "Ann Keeper", "--binkd-outbound", spool + "/outb"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    fx::make_dirs(spool + "/tmp");

    std::string cfg = fx::read_text(std::string(VELTO_SOURCE_DIR) + "/examples/binkd/binkd.cfg");
    // Debian rotates exactly this log.
    if (fx::file_exists("/etc/logrotate.d/binkd")) {
        EXPECT_NE(fx::read_text("/etc/logrotate.d/binkd").find("/var/log/binkd/binkd {"), std::string::npos);
        EXPECT_NE(cfg.find("\nlog /var/log/binkd/binkd\n"), std::string::npos);
    }
    for (const std::string& from : {std::string("/var/spool/ftn"), std::string("/var/log/binkd")})
        for (std::size_t at = 0; (at = cfg.find(from, at)) != std::string::npos; at += from.size() + dir.path().size())
            cfg.insert(at, dir.path());
    fx::write_text(dir / "binkd.cfg", cfg);

    std::string out;
    run_shell("cd " + quote(dir.path()) + " && binkd -d binkd.cfg 2>&1", &out);
    EXPECT_EQ(out.find("error in configuration"), std::string::npos) << out;
    EXPECT_EQ(out.find("incorrect directory"), std::string::npos) << out;
    // What binkd made of the lines that keep mail from being stuck or sent twice.
    EXPECT_NE(out.find("\"/usr/bin/velto-mail-round\" on \"*.zip\""), std::string::npos) << out;
    std::size_t bsy = out.find("\nkill-old-bsy ");
    ASSERT_NE(bsy, std::string::npos) << out;
    const std::string bsy_line = out.substr(bsy + 1, out.find('\n', bsy + 1) - bsy - 1);
    EXPECT_FALSE(bsy_line.ends_with(" 0s")) << bsy_line;
    std::size_t hub = out.find("2:250/1@fidonet ");
    ASSERT_NE(hub, std::string::npos) << out;
    EXPECT_NE(out.substr(hub, out.find('\n', hub) - hub).find("-nd"), std::string::npos) << out;
}
