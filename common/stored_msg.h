// Stored netmail messages (<n>.MSG in MailerOutPath).
//   StoredMessageHeader, 190 bytes:
//   offset | width | field
//   0      | 36    | fromUserName
//   36     | 36    | toUserName
//   72     | 72    | subject
//   144    | 20    | dateTime
//   164    | 2     | timesRead
//   166    | 2     | destNode
//   168    | 2     | origNode
//   170    | 2     | cost
//   172    | 2     | origNet
//   174    | 2     | destNet
//   176    | 8     | fill
//   184    | 2     | replyTo
//   186    | 2     | attribute
//   188    | 2     | nextReply
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "common/address.h"

constexpr std::size_t kStoredHeaderSize = 190;
constexpr std::size_t kStoredAttributeAt = 186;  // a mailer marks a message sent here

struct StoredMessageHeader {
    std::array<std::uint8_t, 36> fromUserName{};
    std::array<std::uint8_t, 36> toUserName{};
    std::array<std::uint8_t, 72> subject{};
    std::array<std::uint8_t, 20> dateTime{};
    std::uint16_t timesRead = 0;
    std::uint16_t destNode = 0;
    std::uint16_t origNode = 0;
    std::uint16_t cost = 0;
    std::uint16_t origNet = 0;
    std::uint16_t destNet = 0;
    std::array<std::uint8_t, 8> fill{};
    std::uint16_t replyTo = 0;
    std::uint16_t attribute = 0;
    std::uint16_t nextReply = 0;

    bool operator==(const StoredMessageHeader&) const = default;
};

[[nodiscard]] StoredMessageHeader decode_stored_header(std::span<const std::uint8_t, kStoredHeaderSize> b);
void encode_stored_header(const StoredMessageHeader& h, std::span<std::uint8_t, kStoredHeaderSize> b);
// Copies text into a NUL-terminated field, cut to width - 1 characters.
void set_stored_text(std::array<std::uint8_t, 36>& f, const char* text);
void set_stored_text(std::array<std::uint8_t, 72>& f, const char* text);
void set_stored_text(std::array<std::uint8_t, 20>& f, const char* text);

struct PackedMessageHeader;
struct NetAddress;
// The stored header of a packed message handed to the mailer: names and date
// as the packet holds them (cut to the fields), the subject given, origin and
// destination net and node, the attribute; every other field zero.
[[nodiscard]] StoredMessageHeader stored_header_of(const PackedMessageHeader& header, const char* subject, const NetAddress& orig,
                                     const NetAddress& dest, std::uint16_t attribute);

// The next "<MailerOutPath><n>.MSG" (upper case) that does not exist yet.
[[nodiscard]] std::string next_msg_name(const std::string& mailer_out_path);

// A stored message under construction: written under a temporary name, then
// given its <n>.MSG name only when whole, never over an existing file.
// A 64-bit digest of bytes (FNV-1a), fed piece by piece from seed: to know a
// file we wrote again by its bytes, not for security.
constexpr std::uint64_t kStoredDigestSeed = 0xCBF29CE484222325ull;
[[nodiscard]] std::uint64_t stored_digest(const void* data, std::size_t n, std::uint64_t seed = kStoredDigestSeed);

struct StoredMessageWriter {
    std::FILE* file = nullptr;
    std::string name;       // the <n>.MSG name it will get (logged)
    std::string temp_name;
    bool write_failed = false;
    // What was written so far: a stored message is known again by these
    // once its temporary name is gone.
    std::uint64_t length = 0;
    std::uint64_t digest = kStoredDigestSeed;
};
// Picks the name (next_msg_name) and creates the temporary file: true on success.
[[nodiscard]] bool begin_stored_message(StoredMessageWriter& w, const std::string& mailer_out_path);
// Writes bytes; a failed write is remembered.
void stored_write(StoredMessageWriter& w, const void* data, std::size_t n);
// Flushes, closes and links to w.name (or the next free number when that name
// appeared meanwhile; w.name is updated). False on any failure (nothing is
// left under a .MSG name).
[[nodiscard]] bool finish_stored_message(StoredMessageWriter& w, const std::string& mailer_out_path);
void abandon_stored_message(StoredMessageWriter& w);

void reset_stored_msg_state();
