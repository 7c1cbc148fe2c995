// The board whose packets the export interop tests hand to a real peer: the
// standard exporter board with its address and packet password, a second
// echo area ECHO2 4, every area but TRASH holding one imported message (until
// a test writes it), and POINTERS.IDX starting the MSGIDs at kSerial.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/export_board.h"

namespace peer {

constexpr std::uint32_t kSerial = 0x2E4A0B1C;

struct ExportBoard : ex::Board {
    explicit ExportBoard(const std::string& address = "2:250/6", const std::string& password = "SECRET") {
        cfg.set("BBSAddress", address).set("PktPassword", password).area("ECHO2", 4);
        fx::write_pointers(dir.path(), fx::PointersFile{kSerial, {}});
        for (int n : {1, 3, 4}) area(n, {fx::imported_message("Area Keeper", "All", "Opened", {"Opened."})});
    }

    // Runs VeltoOut, which must pack mail (exit 1) and log no error.
    void pack() const {
        fx::RunResult r = run();
        ASSERT_EQ(r.exit_code, 1) << r.out << r.err;
        ASSERT_EQ(log().find("!!!"), std::string::npos) << log();
    }
    // Moves the outbound's packets into a peer's inbound, as the mailer
    // would; returns how many.
    int hand_to(const std::string& inbound) const {
        int n = 0;
        for (const auto& name : outbound_files()) {
            std::filesystem::rename(outbound() + "/" + name, inbound + "/" + name);
            ++n;
        }
        return n;
    }
};

// Messages the board software wrote oddly: no text, empty names and subject,
// a date of garbage, one out of range. A peer must still take each of them.
inline std::vector<fx::BaseMessage> odd_messages() {
    std::vector<fx::BaseMessage> ms = {fx::local_message("Ann Lee", "All", "No text", {}),
                                       fx::local_message("", "", "", {"Empty names and subject"})};
    ms.push_back(fx::local_message("Ann Lee", "All", "Garbage date", {"x"}));
    ms.back().date = "ab/cd/ef";
    ms.back().time = "xx:yy:zz";
    ms.push_back(fx::local_message("Ann Lee", "All", "Out of range", {"y"}));
    ms.back().date = "13-45-94";
    ms.back().time = "99:99:99";
    return ms;
}

}  // namespace peer
