// Any 58 bytes as a packet header: decoding and encoding give the same
// bytes back, and GAZER formats whatever the header holds without a fault.
// The bytes after the header stand for the file name.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/packet.h"
#include "viewer/gazer.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::array<std::uint8_t, kPacketHeaderSize> in{};
    std::memcpy(in.data(), data, size < in.size() ? size : in.size());

    PacketHeader h = decode_packet_header(in);
    std::array<std::uint8_t, kPacketHeaderSize> out{};
    encode_packet_header(h, out);
    check(out == in);

    std::string name;
    if (size > kPacketHeaderSize) name.assign(reinterpret_cast<const char*>(data) + kPacketHeaderSize, size - kPacketHeaderSize);
    std::string shown = name.substr(0, name.find('\0'));
    // Control bytes of a name never reach the terminal: each shows as '?'.
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';

    const std::string text = format_packet(h, name);
    const std::string head = "\n        Packet filename:   " + shown + "\n";
    check(text.compare(0, head.size(), head) == 0);
    for (char c : text) check(c == '\n' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F));
    // What follows the name is ours alone, whatever the name holds.
    const std::string rest = text.substr(head.size());
    check(rest.compare(0, 27, "        Packet origin:     ") == 0);
    check(rest.find("        Packet timestamp:  " + format_timestamp(h) + "\n") != std::string::npos);
    check((rest.find("        Packet supports Type 2+ bundles\n") != std::string::npos) == is_type2plus(h));

    // Six signed 16-bit numbers and a month name: never more than 36 characters.
    check(format_timestamp(h).size() <= 36);

    const std::uint16_t code = static_cast<std::uint16_t>(h.productCodeHi * 256 + h.productCodeLo);
    const std::string product = format_product(code);
    check(product.empty() == (code > 255));
    check(text.size() >= product.size() && text.compare(text.size() - product.size(), product.size(), product) == 0);
    return 0;
}
