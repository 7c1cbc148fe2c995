// Free memory as the programs see it: what the host could give, capped at
// what they could ever use.
#include "platform/platform.h"

#include <malloc.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

std::uint32_t (*g_free_memory)() = nullptr;

std::uint32_t capped(unsigned long long v) {
    return v > kMemoryCap ? kMemoryCap : static_cast<std::uint32_t>(v);
}

bool from_env(std::uint32_t* out) {
    const char* v = std::getenv("VELTO_FREE_MEMORY");
    if (v == nullptr || *v == '\0' || *v == '-') return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long n = std::strtoull(v, &end, 10);
    if (end == v || *end != '\0') return false;
    if (errno == ERANGE) n = ~0ull;
    *out = capped(n);
    return true;
}

// MemAvailable from /proc/meminfo; without it, as much as the programs use.
std::uint32_t from_host() {
    std::FILE* f = std::fopen("/proc/meminfo", "re");
    if (f == nullptr) return kMemoryCap;
    char line[256];
    unsigned long long kb = 0;
    bool found = false;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, "MemAvailable:", 13) == 0) {
            found = std::sscanf(line + 13, "%llu", &kb) == 1;
            break;
        }
    }
    std::fclose(f);
    if (!found) return kMemoryCap;
    if (kb > (~0ull >> 10)) return kMemoryCap;
    return capped(kb * 1024ull);
}

}  // namespace

std::uint32_t free_memory() {
    if (g_free_memory != nullptr) return g_free_memory();
    std::uint32_t v;
    if (from_env(&v)) return v;
    return from_host();
}

void set_free_memory(std::uint32_t (*fn)()) { g_free_memory = fn; }

void keep_freed_memory() {
#if defined(__GLIBC__)
    // The programs never take more than kMemoryCap, so keeping it costs little.
    (void)mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMemoryCap));
    (void)mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * kMemoryCap));
#endif
}

}  // namespace platform
