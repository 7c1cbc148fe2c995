// The clock seam: the host clock, or a fixed clock from VELTO_FIXED_TIME that
// a wait moves on by one second, or functions a test installs.
#include "platform/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace platform {
namespace {

struct ClockState {
    bool read_env = false;
    bool fixed = false;
    std::time_t fixed_now = 0;
    Clock hooks;
};

ClockState& clock_state() {
    // Never destroyed: exit handlers (temporaries, colours) may still use it.
    static ClockState& s = *new ClockState;
    if (!s.read_env) {
        s.read_env = true;
        const char* v = std::getenv("VELTO_FIXED_TIME");
        if (v != nullptr && *v != '\0') {
            char* end = nullptr;
            errno = 0;
            long long t = std::strtoll(v, &end, 10);
            if (errno == 0 && end != v && *end == '\0') {
                s.fixed = true;
                s.fixed_now = static_cast<std::time_t>(t);
            }
        }
    }
    return s;
}

}  // namespace

std::time_t now() {
    ClockState& s = clock_state();
    if (s.hooks.now != nullptr) return s.hooks.now();
    if (s.fixed) return s.fixed_now;
    return std::time(nullptr);
}

std::tm local_time(std::time_t t) {
    std::tm out{};
    if (::localtime_r(&t, &out) == nullptr) {
        out = std::tm{};
        out.tm_mday = 1;
        out.tm_year = 70;
    }
    return out;
}

const char* month_abbrev(int month0) {
    static const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (month0 < 0 || month0 > 11) return "???";
    return kMonths[month0];
}

void wait_one_second() {
    ClockState& s = clock_state();
    if (s.hooks.wait_one_second != nullptr) {
        s.hooks.wait_one_second();
        return;
    }
    if (s.fixed) {
        s.fixed_now += 1;
        return;
    }
    std::fflush(stdout);  // the progress line shows before the wait
    struct timespec left = {1, 0};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void set_clock(const Clock& c) { clock_state().hooks = c; }

void reset_clock() {
    // Forget the hooks and the fixed clock: VELTO_FIXED_TIME is read afresh.
    ClockState& s = clock_state();
    s = ClockState{};
}

}  // namespace platform
