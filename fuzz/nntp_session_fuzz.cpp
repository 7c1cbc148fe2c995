// Any bytes as what a client sends in one session (command lines, AUTHINFO,
// POST): nothing crashes or hangs, nothing outside the board is touched,
// and the areas a post may write stay whole.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/msgbase.h"
#include "fuzz/harness.h"
#include "nntp/nntp.h"
#include "platform/net.h"

namespace {

// An area of two messages, blocks 1-2 and 3, the second answering the first.
void write_area(int n) {
    std::string mes, tx;
    for (std::uint32_t m = 1; m <= 2; ++m) {
        MessageHeader h;
        h.from_len = set_field_text("Dora Far", h.from_name.data(), h.from_name.size());
        h.subject_len = set_field_text("Hello", h.subject.data(), h.subject.size());
        h.first_block = m == 1 ? 1 : 3;
        h.last_block = m == 1 ? 2 : 3;
        h.msg_number = m;
        h.reply_to = m - 1;
        h.export_flag = m == 1 ? 'N' : 'Y';
        std::array<std::uint8_t, kMessageHeaderSize> b{};
        encode_message_header(h, b);
        mes.append(b.begin(), b.end());
    }
    for (const char* line : {"Hi\x01there", " * Origin: x (2:250/7)", "Answer"}) {
        TextBlock t;
        t.length = set_field_text(line, t.text.data(), t.text.size());
        std::array<std::uint8_t, kTextBlockSize> b{};
        encode_text_block(t, b);
        tx.append(b.begin(), b.end());
    }
    fz::write_all("MSGBASE/" + std::to_string(n) + ".MES", mes);
    fz::write_all("MSGBASE/" + std::to_string(n) + ".TX", tx);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static bool once = [] {
        fz::enter_board("nntp_session");
        fz::quiet_console();
        // A wrong password's pause, and the wait for the board lock, cost no time.
        platform::Clock clock;
        clock.wait_one_second = [] {};
        platform::set_clock(clock);
        return true;
    }();
    (void)once;
    // What one pipe holds: the session reads it all without waiting.
    if (size > 60000) return 0;
    fz::BoardRun run;
    fz::fresh_board({"MSGBASE"});
    write_area(1);
    write_area(3);
    nntp::Config cfg;
    cfg.msg_base_path = "MSGBASE/";
    cfg.bbs_address = NetAddress{2, 250, 6, 0};
    cfg.sysop_name = "S";
    static const std::string hash = platform::crypt_phrase("pw", "$5$rounds=1000$fuzz$");
    cfg.news_password = hash;
    cfg.groups = {{"NETMAIL", "netmail", 1, true}, {"ECHO1", "echo1", 3, false}};
    int fds[2];
    fz::check(::pipe(fds) == 0);
    fz::check(::write(fds[1], data, size) == static_cast<ssize_t>(size));
    ::close(fds[1]);
    const int out = ::open("/dev/null", O_WRONLY);
    nntp::Connection c{fds[0], out, true, "fuzz"};
    nntp::Limits limits;
    limits.idle_seconds = 1;
    limits.lock_wait_seconds = 0;
    limits.max_article = 16384;
    nntp::run_session(cfg, c, limits);
    ::close(fds[0]);
    ::close(out);
    fz::check(fz::changes_outside() == 0);
    fz::check_area("MSGBASE/", 1);
    fz::check_area("MSGBASE/", 3);
    return 0;
}
