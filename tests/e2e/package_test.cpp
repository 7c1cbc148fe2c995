// The install step and the Debian package: both must carry the three programs
// and their man pages, so a sysop who installs the package gets a working
// board toolset and its manuals.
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

std::string quote(const std::string& s) { return "'" + s + "'"; }

const std::vector<std::string> kInstalled = {
    "bin/VeltoOut", "bin/VeltoIn", "bin/GAZER", "bin/VeltoLink", "bin/velto-dump", "bin/velto-mail-round",
    "share/man/man1/VeltoOut.1", "share/man/man1/VeltoIn.1", "share/man/man1/GAZER.1",
    "share/man/man1/VeltoLink.1", "share/man/man1/velto-dump.1",
};

}  // namespace

TEST(Package, InstallPutsProgramsAndManPagesInPlace) {
    fx::TempDir dir;
    std::string out;
    ASSERT_EQ(run_shell(std::string(VELTO_CMAKE) + " --install " + quote(VELTO_BIN_DIR) +
                            " --prefix " + quote(dir.path()),
                        &out),
              0)
        << out;
    for (const auto& rel : kInstalled) EXPECT_TRUE(fs::exists(dir / rel)) << rel << "\n" << out;
    for (const char* prog : {"bin/VeltoOut", "bin/VeltoIn", "bin/GAZER", "bin/VeltoLink", "bin/velto-dump",
                             "bin/velto-mail-round"}) {
        auto perms = fs::status(dir / prog).permissions();
        EXPECT_NE(perms & fs::perms::owner_exec, fs::perms::none) << prog;
    }
    // The installed GAZER runs on its own (no build tree needed): usage, exit 1.
    out.clear();
    EXPECT_EQ(run_shell(quote(dir / "bin/GAZER") + " </dev/null", &out), 1) << out;
    EXPECT_NE(out.find("GAZER"), std::string::npos) << out;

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

TEST(Package, DebianPackageBuildsAndListsThePrograms) {
    std::string probe;
    if (run_shell("command -v dpkg-deb", &probe) != 0) GTEST_SKIP() << "dpkg-deb not installed: cannot build a .deb";
    fx::TempDir dir;
    std::string out;
    ASSERT_EQ(run_shell("cd " + quote(VELTO_BIN_DIR) + " && " + VELTO_CPACK + " -G DEB -B " +
                            quote(dir.path()) + " --config CPackConfig.cmake",
                        &out),
              0)
        << out;
    std::vector<std::string> debs;
    for (const auto& e : fs::directory_iterator(dir.path()))
        if (e.path().extension() == ".deb") debs.push_back(e.path().string());
    ASSERT_EQ(debs.size(), 1u) << out;
    EXPECT_NE(fs::path(debs[0]).filename().string().find("velto_1.72"), std::string::npos) << debs[0];

    std::string listing;
    ASSERT_EQ(run_shell("dpkg-deb -c " + quote(debs[0]), &listing), 0) << listing;
    for (const auto& rel : kInstalled)
        EXPECT_NE(listing.find("./usr/" + rel), std::string::npos) << rel << "\n" << listing;
    // Nothing of the test build goes into the package.
    EXPECT_EQ(listing.find("_test"), std::string::npos) << listing;

    std::string info;
    ASSERT_EQ(run_shell("dpkg-deb -f " + quote(debs[0]) + " Package Version Depends", &info), 0) << info;
    EXPECT_NE(info.find("Package: velto"), std::string::npos) << info;
    EXPECT_NE(info.find("Version: 1.72"), std::string::npos) << info;
    EXPECT_NE(info.find("libarchive13"), std::string::npos) << info;
}
