/*
 * Converts stored message headers to and from their 190-byte form and writes new messages under
 * the next free number. A message goes through begin_stored_message, then stored_write for its
 * bytes, then finish_stored_message or abandon_stored_message. Until finish hands it to the
 * journal or links it to its number, the data sits in a temporary file. A write error is only
 * noted in the writer, and finish then discards the file. All writers share one number counter,
 * which moves forward until reset_stored_msg_state.
 */
#include "common/stored_msg.h"

#include <cstring>

#include "common/ascii.h"
#include "common/journal.h"
#include "common/le.h"
#include "common/packet.h"
#include "common/tracked.h"
#include "platform/platform.h"

// Text fields are copied as raw bytes, so one read from a file may lack its closing NUL.
StoredMessageHeader decode_stored_header(std::span<const std::uint8_t, kStoredHeaderSize> b) {
    StoredMessageHeader h;
    const std::uint8_t* p = b.data();
    std::memcpy(h.fromUserName.data(), p + 0, 36);
    std::memcpy(h.toUserName.data(), p + 36, 36);
    std::memcpy(h.subject.data(), p + 72, 72);
    std::memcpy(h.dateTime.data(), p + 144, 20);
    h.timesRead = get_le16(p + 164);
    h.destNode = get_le16(p + 166);
    h.origNode = get_le16(p + 168);
    h.cost = get_le16(p + 170);
    // The nets stand origin first, while the nodes above stand destination first.
    h.origNet = get_le16(p + 172);
    h.destNet = get_le16(p + 174);
    std::memcpy(h.fill.data(), p + 176, 8);
    h.replyTo = get_le16(p + 184);
    h.attribute = get_le16(p + 186);
    h.nextReply = get_le16(p + 188);
    return h;
}

void encode_stored_header(const StoredMessageHeader& h, std::span<std::uint8_t, kStoredHeaderSize> b) {
    std::uint8_t* p = b.data();
    std::memcpy(p + 0, h.fromUserName.data(), 36);
    std::memcpy(p + 36, h.toUserName.data(), 36);
    std::memcpy(p + 72, h.subject.data(), 72);
    std::memcpy(p + 144, h.dateTime.data(), 20);
    put_le16(p + 164, h.timesRead);
    put_le16(p + 166, h.destNode);
    put_le16(p + 168, h.origNode);
    put_le16(p + 170, h.cost);
    put_le16(p + 172, h.origNet);
    put_le16(p + 174, h.destNet);
    std::memcpy(p + 176, h.fill.data(), 8);
    put_le16(p + 184, h.replyTo);
    put_le16(p + 186, h.attribute);
    put_le16(p + 188, h.nextReply);
}

namespace {

template <std::size_t N>
void set_text(std::array<std::uint8_t, N>& f, const char* text) {
    // Clearing the whole field first leaves no old bytes behind a shorter text and supplies the
    // closing NUL. A 36-byte field takes at most 35 characters, since the loop stops at i = 35.
    f.fill(0);
    if (!text) return;
    for (std::size_t i = 0; i + 1 < N && text[i] != '\0'; ++i) f[i] = static_cast<std::uint8_t>(text[i]);
}

// Names of stored messages stay within eight digits.
constexpr std::uint32_t kLastMsgNumber = 99999999;
// Names that turn out taken when the finished message is linked: after this
// many the message is given up rather than probing without end.
constexpr int kLinkAttempts = 1000;

struct StoredMsgState {
    std::uint32_t msg_file_counter = 0;
};
StoredMsgState g_stored;

}  // namespace

void set_stored_text(std::array<std::uint8_t, 36>& f, const char* text) { set_text(f, text); }
void set_stored_text(std::array<std::uint8_t, 72>& f, const char* text) { set_text(f, text); }
void set_stored_text(std::array<std::uint8_t, 20>& f, const char* text) { set_text(f, text); }

StoredMessageHeader stored_header_of(const PackedMessageHeader& header, const char* subject, const NetAddress& orig,
                                     const NetAddress& dest, std::uint16_t attribute) {
    StoredMessageHeader sh;
    set_stored_text(sh.fromUserName, header.fromUserName);
    set_stored_text(sh.toUserName, header.toUserName);
    set_stored_text(sh.subject, subject);
    set_stored_text(sh.dateTime, header.dateTime);
    // The casts keep the low 16 bits of each net and node, the width of the stored fields.
    sh.destNode = static_cast<std::uint16_t>(dest.node);
    sh.origNode = static_cast<std::uint16_t>(orig.node);
    sh.origNet = static_cast<std::uint16_t>(orig.net);
    sh.destNet = static_cast<std::uint16_t>(dest.net);
    sh.attribute = attribute;
    return sh;
}

// The search goes on from the last number tried. With 1.MSG and 2.MSG present the first call
// returns 3.MSG, and the next starts at 4 even if 3 was never created. The name is not reserved:
// another process may still take it.
std::string next_msg_name(const std::string& mailer_out_path) {
    while (g_stored.msg_file_counter < kLastMsgNumber) {
        ++g_stored.msg_file_counter;
        std::string name = mailer_out_path + std::to_string(g_stored.msg_file_counter) + ".MSG";
        ascii::make_upper(name);
        if (!platform::file_exists(name)) return name;
    }
    return std::string();  // every number is taken
}

bool begin_stored_message(StoredMessageWriter& w, const std::string& mailer_out_path) {
    w.file = nullptr;
    w.temp_name.clear();
    w.write_failed = false;
    w.name = next_msg_name(mailer_out_path);
    if (w.name.empty()) return false;
    // The final name is passed so that the temporary lands in the same directory, where it can
    // later be linked into place.
    w.file = open_temp_tracked(w.name, w.temp_name);
    return w.file != nullptr;
}

// The result serves as the seed of the next piece, so "ab" in one call equals "a" followed by "b".
// The product wraps at 64 bits.
std::uint64_t stored_digest(const void* data, std::size_t n, std::uint64_t seed) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < n; ++i) seed = (seed ^ p[i]) * 0x100000001B3ull;
    return seed;
}

void stored_write(StoredMessageWriter& w, const void* data, std::size_t n) {
    if (!w.file || w.write_failed || n == 0) return;
    if (!tracked_write(w.file, data, n)) {
        w.write_failed = true;
        return;
    }
    // Length and digest advance only after a successful write, so they cover the bytes the stream
    // accepted.
    w.length += n;
    w.digest = stored_digest(data, n, w.digest);
}

bool finish_stored_message(StoredMessageWriter& w, const std::string& mailer_out_path) {
    if (!w.file) return false;
    if (w.write_failed) {
        abandon_stored_message(w);
        return false;
    }
    std::FILE* f = w.file;
    // The stream is handed over from here on. With w.file null, a later finish or abandon cannot
    // use it again.
    w.file = nullptr;
    if (journal_active()) {
        // Given its name with the run's other files at the commit; its data
        // is synced there too, with the others of its directory at once.
        bool ok = journal_stage(f, w.temp_name, w.name, PlaceRule::msg_name, true);
        w.temp_name.clear();
        return ok;
    }
    // If 7.MSG appears before the link, the first commit has already synced and closed the stream
    // and keeps the temporary. The next round then only links it, as 8.MSG if that is free.
    for (int attempt = 0; attempt < kLinkAttempts; ++attempt) {
        bool exists = false;
        if (commit_exclusive(f, w.temp_name, w.name, &exists)) {
            w.temp_name.clear();
            return true;
        }
        f = nullptr;  // closed by the first commit, whatever its result
        if (!exists) {
            w.temp_name.clear();  // removed by the commit
            return false;
        }
        // Someone took the name since it was chosen: the next free one.
        w.name = next_msg_name(mailer_out_path);
        if (w.name.empty()) break;
    }
    // Reached when the attempts or the numbers run out. The temporary still exists, because
    // commit_exclusive keeps it when a name is taken.
    discard_temp(nullptr, w.temp_name);
    w.temp_name.clear();
    return false;
}

// After a successful finish both file and temp_name are cleared, so a call then leaves the disk
// alone.
void abandon_stored_message(StoredMessageWriter& w) {
    if (w.file || !w.temp_name.empty()) discard_temp(w.file, w.temp_name);
    w.file = nullptr;
    w.temp_name.clear();
    w.write_failed = false;
}

void reset_stored_msg_state() { g_stored = StoredMsgState{}; }
