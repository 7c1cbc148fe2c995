// Records shown one field per line, bytes escaped: what the dump tool prints
// and what a failing comparison of two records names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/msgbase.h"

// Printable ASCII as is, '\\' and '"' escaped, every other byte \xNN.
[[nodiscard]] std::string escape_bytes(const std::uint8_t* p, std::size_t n);
[[nodiscard]] std::string escape_bytes(const std::string& s);
// One "name: value" line per field: byte fields as escaped text with their
// trailing NULs folded ("Sysop" + 35 NUL), flags as 'Y' or 0x00.
// A flag byte: 'Y' when printable, else 0x00.
[[nodiscard]] std::string dump_flag(std::uint8_t c);
[[nodiscard]] std::string dump_header(const MessageHeader& h);
[[nodiscard]] std::string dump_block(const TextBlock& b);
