// FidoNet node addresses: zone:net/node.point.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct NetAddress {
    std::int16_t zone = 0;
    std::int16_t net = 0;
    std::int16_t node = 0;
    std::int16_t point = 0;

    bool operator==(const NetAddress&) const = default;
};

// Reads "%d:%d/%d.%d"; 1 when three or four numbers were read, else 0.
int parse_address(const char* text, NetAddress& addr);
// The same over text's bytes (no NUL needed).
int parse_address(std::string_view text, NetAddress& addr);
// Whether address text shows a point of 0 (".0") or leaves it off.
enum class PointShown { when_set, always };

// Appends "zone:net/node.point", each number as printf's "%d" writes it. Built
// without the formatter: MSGID lines of every message pass through here.
void append_address(std::string& out, const NetAddress& a, PointShown point = PointShown::when_set);
[[nodiscard]] std::string address_text(const NetAddress& a, PointShown point = PointShown::when_set);

// 1 when zone, net and node are equal.
[[nodiscard]] int same_node(const NetAddress& a, const NetAddress& b);
