// Any bytes as a received bundle: the reader never crashes, never hands
// out an entry name with a directory part, and never passes its limits.
#include <cstddef>
#include <cstdint>
#include <string>

#include "link/link.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const BundleLimits limits{4u << 20, 100};
    BundleReader r;
    if (!r.open_memory(data, size, limits)) return 0;
    std::string name;
    bool is_file = false;
    std::uint64_t total = 0;
    for (int entries = 0; entries < 1000 && r.next(name, is_file) == EntryRead::entry; ++entries) {
        check(name.find_first_of("/\\:") == std::string::npos);
        if (!is_file) continue;
        (void)is_packet_entry(name);
        if (!r.read_data([&](const std::uint8_t*, std::size_t n) {
                total += n;
                return true;
            }))
            break;
        check(total <= limits.max_bytes);
    }
    return 0;
}
