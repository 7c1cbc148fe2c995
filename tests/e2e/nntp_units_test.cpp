// velto-nntpd's systemd units as shipped, checked by systemd itself: the
// listening service, and the socket with its per-connection service.
#include <gtest/gtest.h>

#include <cstdlib>

#include "fixture/run.h"
#include "kit/util.h"

namespace {

std::string unit(const std::string& name) {
    std::string text = fx::read_text(std::string(VELTO_SOURCE_DIR) + "/packaging/" + name);
    // The installed program is the build tree's one here, and the board a
    // directory that exists.
    for (const char* exec : {"ExecStart=velto-nntpd", "WorkingDirectory=/var/spool/ftn/bbs"}) {
        const std::string key(exec, std::string(exec).find('=') + 1);
        const std::string value = key == "ExecStart=" ? std::string(VELTO_BIN_DIR) + "/velto-nntpd" : "/";
        for (std::size_t at = text.find(exec); at != std::string::npos; at = text.find(exec, at + 1))
            text.replace(at, std::string(exec).size(), key + value);
    }
    return text;
}

TEST(NntpUnits, SystemdAcceptsThem) {
    if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0) GTEST_SKIP() << "systemd-analyze not installed";
    fx::TempDir dir;
    for (const char* name : {"velto-nntpd.service", "velto-nntpd.socket", "velto-nntpd@.service"})
        fx::write_text(dir / name, unit(name));
    fx::RunResult r = fx::run_tool({"/bin/sh", "-c",
                                    "systemd-analyze verify --man=no ./velto-nntpd.service ./velto-nntpd.socket "
                                    "./velto-nntpd@.service 2>&1"},
                                   dir.path());
    if (r.out.find("Failed to initialize") != std::string::npos ||
        r.out.find("Unit sysinit.target not found") != std::string::npos)
        GTEST_SKIP() << "systemd-analyze cannot run here: " << r.out;
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out, "");
}

}  // namespace
