// A post written into the message base as the board software enters a
// message: under the board lock, blocks first, synced.
#pragma once

#include <cstdint>
#include <string>

#include "nntp/nntp.h"

namespace nntp {

struct StoreResult {
    std::uint32_t number = 0;  // the new message's number; 0 when it was not written (why says)
};

// The message header a post gets (number, blocks and date filled in).
[[nodiscard]] MessageHeader post_header(const Group& g, const Post& p, std::uint32_t number, std::uint32_t first_block,
                                        std::uint32_t last_block, std::uint32_t reply_to);
// The addressee field of a netmail post: the name cut so that " z:n/f[.p]"
// fits the 40 bytes.
[[nodiscard]] std::string netmail_to_name(const std::string& name, const NetAddress& a);

[[nodiscard]] StoreResult store_post(const Config& cfg, const Group& g, const Post& p, std::uint32_t reply_to,
                                     int lock_wait_seconds, std::string* why);

}  // namespace nntp
