// The outbound packet: naming, the header, and the close. The packet is built
// under a temporary name beside its final one and moved into place only when
// it is whole, so the mailer never sees a packet without its end word.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/ascii.h"
#include "common/journal.h"
#include "common/le.h"
#include "common/log.h"
#include "common/msgbase.h"
#include "common/packet.h"
#include "common/state.h"
#include "common/tracked.h"
#include "exporter/export.h"
#include "platform/platform.h"

namespace {

constexpr std::uint32_t kNameLimit = 1000000;  // 0xF4240
constexpr std::size_t kStreamBuffer = 1 << 16;

struct PacketState {
    std::FILE* file = nullptr;
    std::string name;       // the .PKT name (upper case)
    std::string temp_name;  // where the packet is built
    std::uint32_t number = 0;
    std::string directory;
    char password[8] = {};
    std::vector<char> buffer;
};

PacketState g_packet;

std::string name_for(const std::string& dir, std::uint32_t number) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%08lx", static_cast<unsigned long>(number));
    return ascii::to_upper(dir + buf + ".PKT");
}

void give_stream_buffer(std::FILE* f) {
    g_packet.buffer.assign(kStreamBuffer, 0);
    std::setvbuf(f, g_packet.buffer.data(), _IOFBF, g_packet.buffer.size());
}

[[noreturn]] void write_failed(const char* what) {
    char text[400];
    std::snprintf(text, sizeof text, "Cannot %s outbound packet %s (%s); nothing was sent.",
                  what, g_packet.name.c_str(), std::strerror(errno ? errno : EIO));
    abort_export(text);
}

}  // namespace

void set_packet_password(const char* password8) {
    std::memset(g_packet.password, 0, sizeof g_packet.password);
    for (int i = 0; i < 8 && password8[i]; ++i) g_packet.password[i] = password8[i];
}

bool packet_is_open() { return g_packet.file != nullptr; }
const std::string& packet_name() { return g_packet.name; }

void fill_packet_header(PacketHeader& h, const NetAddress& from, const NetAddress& to) {
    h = our_packet_header(from, to, platform::local_time(platform::now()));
    std::memcpy(h.password.data(), g_packet.password, 8);
    log_fmt(LOG_NORMAL, "Packet origin: %d:%d/%d.%d", static_cast<std::int16_t>(h.origZone),
            static_cast<std::int16_t>(h.origNet), static_cast<std::int16_t>(h.origNode),
            static_cast<std::int16_t>(h.origPoint));
    log_fmt(LOG_NORMAL, "Packet target: %d:%d/%d.%d", static_cast<std::int16_t>(h.destZone),
            static_cast<std::int16_t>(h.destNet), static_cast<std::int16_t>(h.destNode),
            static_cast<std::int16_t>(h.destPoint));
}

void packet_write(const void* data, std::size_t size) {
    if (!g_packet.file) return;
    errno = 0;
    if (!tracked_write(g_packet.file, data, size)) write_failed("write the");
}

void open_packet(const std::string& directory, const NetAddress& from, const NetAddress& to) {
    if (g_packet.file) return;
    g_packet.directory = directory;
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
                g_packet.file = f;
                g_packet.temp_name = ascii::to_upper(temp);
                g_packet.name = name;
                break;
            }
        }
        number += 0x1000;
        if (number >= kNameLimit) {
            log_line("No PKT file could not be created. Exiting.", LOG_ERROR);
            end_program(1);
        }
    }
    g_packet.number = number;
    give_stream_buffer(g_packet.file);

    PacketHeader h;
    fill_packet_header(h, from, to);
    std::uint8_t raw[kPacketHeaderSize];
    encode_packet_header(h, std::span<std::uint8_t, kPacketHeaderSize>(raw));
    packet_write(raw, sizeof raw);
    log_fmt(LOG_NORMAL, "The output file is: %s", g_packet.name.c_str());
}

void close_packet() {
    if (!g_packet.file) return;
    static const std::uint8_t end_word[2] = {0, 0};
    packet_write(end_word, sizeof end_word);
    std::FILE* f = g_packet.file;
    g_packet.file = nullptr;
    errno = 0;
    // Synced now, given its name with the run's other files at the commit
    // (the next free name of the series, should this one appear meanwhile).
    if (!journal_stage(f, g_packet.temp_name, g_packet.name, PlaceRule::packet_name)) {
        g_packet.temp_name.clear();
        write_failed("close the");
    }
    g_packet.temp_name.clear();
}

void abort_export(const char* text) {
    log_line(text, LOG_ERROR);
    if (g_packet.file) {
        discard_temp(g_packet.file, g_packet.temp_name);
        g_packet.file = nullptr;
    } else if (!g_packet.temp_name.empty()) {
        platform::remove_file(g_packet.temp_name);
    }
    g_packet.temp_name.clear();
    close_reading_area();
    end_program(1);
}

void reset_packet_state() {
    // A packet left open goes the way of an aborted run's: never seen.
    if (g_packet.file) discard_temp(g_packet.file, g_packet.temp_name);
    g_packet = PacketState{};
}
