// The control lines (^A at the start of a line) that say which message a
// text is, which one it answers, and where it comes from and goes to:
// MSGID, REPLY, INTL, TOPT and FMPT. One reader for VeltoIn's packed
// messages and VeltoLink's stored netmail.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/address.h"

struct Kludges {
    // The address of the first MSGID line that gives a zone, the serial of
    // the last one that has one; the first one's text (address and serial,
    // as it came).
    NetAddress msgid_address;
    std::uint32_t msgid_value = 0;
    std::string msgid_text;
    // The same for REPLY (no text kept).
    NetAddress reply_address;
    std::uint32_t reply_value = 0;
    // The last INTL's two addresses (points as written there), and the last
    // TOPT's and FMPT's points, which win over INTL's whatever the order.
    bool intl_seen = false;
    NetAddress intl_to, intl_from;
    bool topt_seen = false, fmpt_seen = false;
    std::int16_t topt = 0, fmpt = 0;

    // The message's ends: what the header says (fallback) where no line
    // says otherwise.
    [[nodiscard]] NetAddress destination(const NetAddress& fallback) const;
    [[nodiscard]] NetAddress origin(const NetAddress& fallback) const;

    bool operator==(const Kludges&) const = default;
};

// Takes one control line (its ^A first, no line end); other keywords and
// lines that are no control line change nothing.
void read_kludge_line(Kludges& k, std::string_view line);
// Every control line of a message text. Lines end at CR, LF or the soft CR
// (0x8D) and lose their trailing blanks, as the packet reader gives them;
// the text ends at its NUL or its end.
[[nodiscard]] Kludges parse_kludges(std::string_view text);
// The hexadecimal serial at the start of a line's last word (its leading
// blank skipped); false, out unchanged, when it does not start with a digit.
[[nodiscard]] bool read_kludge_serial(std::string_view last_word, std::uint32_t& out);
