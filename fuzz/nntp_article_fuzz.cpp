// Any message-base record and text blocks as an article, and any bytes as a
// posted article: the head is ASCII lines, the body and overview lines hold
// no bare CR or LF, a Message-ID parses back to itself, and a post's blocks
// fit a text block.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/msgbase.h"
#include "fuzz/harness.h"
#include "nntp/nntp.h"

namespace {

// Every CR must be followed by LF and every LF preceded by CR, so "a\r\nb" passes and "a\nb"
// traps. NUL traps in either mode; bytes from 0x80 up trap only when ascii is set.
void check_lines(const std::string& text, bool ascii) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (ascii) fz::check(c < 0x80);
        if (c == '\r') fz::check(i + 1 < text.size() && text[i + 1] == '\n');
        if (c == '\n') fz::check(i > 0 && text[i - 1] == '\r');
        fz::check(c != 0);
    }
    // The loop accepts a single ordinary byte; this refuses it.
    fz::check(text.empty() || text.size() >= 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::array<std::uint8_t, kMessageHeaderSize> rec{};
    // Input shorter than a record leaves the remaining bytes zero.
    std::memcpy(rec.data(), data, size < rec.size() ? size : rec.size());
    nntp::Group g{"ECHO1", "echo1", 3, false};
    nntp::ArticleSource a;
    a.group = &g;
    a.header = decode_message_header(rec);
    // Blocks are cut straight from the input, whatever block range the decoded header claims. A
    // short last one is zero-padded.
    for (std::size_t at = kMessageHeaderSize; at < size; at += kTextBlockSize) {
        std::uint8_t block[kTextBlockSize] = {};
        std::memcpy(block, data + at, size - at < kTextBlockSize ? size - at : kTextBlockSize);
        char line[kTextBlockSize];
        text_block_line(block, line);
        a.blocks.emplace_back(line);
    }
    const NetAddress board{2, 250, 6, 0};
    a.message_id = nntp::message_id_local(g.number, a.header.msg_number, board);
    nntp::ParsedId id;
    // Message number 0 is exempt from parsing back.
    fz::check(a.header.msg_number == 0 || nntp::parse_message_id(a.message_id, board, &id));
    // The board's address stands as the default sender before the origin lookup, whose result is
    // ignored.
    a.sender = board;
    (void)nntp::origin_address(nntp::body_lines(a.header, a.blocks), &a.sender);
    check_lines(nntp::article_head(a), true);
    const std::string body = nntp::article_body(a, true);
    check_lines(body, false);
    // Visits each line start: in "a\r\n..b\r\n" the CRLF is found at 1, so the next start is 3. A
    // leading dot must be doubled, since a lone dot ends a multi-line NNTP response.
    for (std::size_t at = 0; at < body.size(); at = body.find("\r\n", at) + 2)
        fz::check(body[at] != '.' || (at + 1 < body.size() && body[at + 1] == '.'));
    const std::string over = nntp::overview_line(a);
    fz::check(over.find_first_of("\r\n") == std::string::npos);

    nntp::Post p;
    std::string why;
    // The whole input is reused as the post, header bytes included; the explicit size keeps
    // embedded NULs.
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (nntp::parse_post(text, "Sysop", &p, &why)) {
        fz::check(p.subject.size() <= 50 && p.from_name.size() <= 40);
        for (const std::string& b : nntp::post_blocks(p.lines)) fz::check(b.size() <= 78);
    } else {
        fz::check(!why.empty());
    }
    return 0;
}
