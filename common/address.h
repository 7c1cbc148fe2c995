// FidoNet node addresses: zone:net/node.point.
#pragma once

#include <cstdint>

struct NetAddress {
    std::int16_t zone = 0;
    std::int16_t net = 0;
    std::int16_t node = 0;
    std::int16_t point = 0;

    bool operator==(const NetAddress&) const = default;
};

// Reads "%d:%d/%d.%d"; 1 when three or four numbers were read, else 0.
int parse_address(const char* text, NetAddress& addr);
// 1 when zone, net and node are equal.
[[nodiscard]] int same_node(const NetAddress& a, const NetAddress& b);
