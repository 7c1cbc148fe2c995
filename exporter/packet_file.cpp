// The outbound packet: naming, the header, the writes and the close. Its
// failures are results: the driver ends the run.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/ascii.h"
#include "common/journal.h"
#include "common/log.h"
#include "common/packet.h"
#include "common/tracked.h"
#include "exporter/export.h"
#include "platform/platform.h"

namespace {

constexpr std::uint32_t kNameLimit = 1000000;  // 0xF4240
constexpr std::size_t kStreamBuffer = 1 << 16;

std::string name_for(const std::string& dir, std::uint32_t number) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%08lx", static_cast<unsigned long>(number));
    return ascii::to_upper(dir + buf + ".PKT");
}

}  // namespace

PacketWriter::PacketWriter(const char* password8) {
    for (int i = 0; i < 8 && password8[i]; ++i) password_[i] = password8[i];
}

PacketWriter::~PacketWriter() { discard(); }

PacketResult PacketWriter::fail(const char* what) {
    char text[400];
    std::snprintf(text, sizeof text, "Cannot %s outbound packet %s (%s); nothing was sent.", what, name_.c_str(),
                  std::strerror(errno ? errno : EIO));
    failure_ = text;
    return PacketResult::failed;
}

void PacketWriter::fill_header(PacketHeader& h, const NetAddress& from, const NetAddress& to) const {
    h = our_packet_header(from, to, platform::local_time(platform::now()));
    std::memcpy(h.password.data(), password_, 8);
    log_fmt(LOG_NORMAL, "Packet origin: %d:%d/%d.%d", static_cast<std::int16_t>(h.origZone),
            static_cast<std::int16_t>(h.origNet), static_cast<std::int16_t>(h.origNode),
            static_cast<std::int16_t>(h.origPoint));
    log_fmt(LOG_NORMAL, "Packet target: %d:%d/%d.%d", static_cast<std::int16_t>(h.destZone),
            static_cast<std::int16_t>(h.destNet), static_cast<std::int16_t>(h.destNode),
            static_cast<std::int16_t>(h.destPoint));
}

PacketResult PacketWriter::write(const void* data, std::size_t size) {
    if (!file_) return PacketResult::ok;
    errno = 0;
    return tracked_write(file_, data, size) ? PacketResult::ok : fail("write the");
}

PacketResult PacketWriter::open(const std::string& directory, const NetAddress& from, const NetAddress& to) {
    if (file_) return PacketResult::ok;
    std::int16_t diff = static_cast<std::int16_t>(from.node - to.node);
    std::uint32_t number = static_cast<std::uint32_t>(std::abs(static_cast<int>(diff)));
    // A packet the mailer can see is never written again (it may be sending
    // or deleting it right now): every run makes a packet of its own under
    // the first name of the series that is free.
    for (;;) {
        std::string name = name_for(directory, number);
        if (platform::check_access(name, false) == platform::FileError::not_found) {
            std::string temp;
            std::FILE* f = open_temp_tracked(name, temp);
            if (f) {
                file_ = f;
                temp_name_ = ascii::to_upper(temp);
                name_ = name;
                break;
            }
        }
        number += 0x1000;
        if (number >= kNameLimit) {
            log_line("No PKT file could not be created. Exiting.", LOG_ERROR);
            return PacketResult::no_name;
        }
    }
    buffer_.assign(kStreamBuffer, 0);
    std::setvbuf(file_, buffer_.data(), _IOFBF, buffer_.size());

    PacketHeader h;
    fill_header(h, from, to);
    std::uint8_t raw[kPacketHeaderSize];
    encode_packet_header(h, std::span<std::uint8_t, kPacketHeaderSize>(raw));
    if (write(raw, sizeof raw) != PacketResult::ok) return PacketResult::failed;
    log_fmt(LOG_NORMAL, "The output file is: %s", name_.c_str());
    return PacketResult::ok;
}

PacketResult PacketWriter::close() {
    if (!file_) return PacketResult::ok;
    static const std::uint8_t end_word[2] = {0, 0};
    if (write(end_word, sizeof end_word) != PacketResult::ok) return PacketResult::failed;
    std::FILE* f = file_;
    file_ = nullptr;
    errno = 0;
    // Synced now, given its name with the run's other files at the commit
    // (the next free name of the series, should this one appear meanwhile).
    // A failed stage has removed the temporary already.
    const bool staged = journal_stage(f, temp_name_, name_, PlaceRule::packet_name);
    temp_name_.clear();
    return staged ? PacketResult::ok : fail("close the");
}

void PacketWriter::discard() {
    if (file_) {
        discard_temp(file_, temp_name_);
        file_ = nullptr;
    } else if (!temp_name_.empty()) {
        platform::remove_file(temp_name_);
    }
    temp_name_.clear();
}
