/*
 * Turns link records into their 18 bytes on disk and back, and judges the state of a link file
 * around its opening and saving. The two conversions mirror each other, so an offset changed in
 * one must change in the other. Nothing is kept between calls.
 */
#include "common/link_record.h"

#include <cstdio>
#include <cstring>

#include "common/ascii.h"
#include "common/log.h"

LinkRecord decode_link_record(std::span<const std::uint8_t, kLinkRecordSize> b) {
    LinkRecord r;
    // Bytes FF FF read as 65535 and become -1, which the encoder writes as FF FF again.
    r.origin.zone = static_cast<std::int16_t>(get_le16(b.data() + 0));
    r.origin.net = static_cast<std::int16_t>(get_le16(b.data() + 2));
    r.origin.node = static_cast<std::int16_t>(get_le16(b.data() + 4));
    r.origin.point = static_cast<std::int16_t>(get_le16(b.data() + 6));
    r.serial = get_le32(b.data() + 8);
    r.msg_number = get_le32(b.data() + 12);
    r.next_slot = get_le16(b.data() + 16);
    return r;
}

void encode_link_record(const LinkRecord& r, std::span<std::uint8_t, kLinkRecordSize> b) {
    put_le16(b.data() + 0, static_cast<std::uint16_t>(r.origin.zone));
    put_le16(b.data() + 2, static_cast<std::uint16_t>(r.origin.net));
    put_le16(b.data() + 4, static_cast<std::uint16_t>(r.origin.node));
    put_le16(b.data() + 6, static_cast<std::uint16_t>(r.origin.point));
    put_le32(b.data() + 8, r.serial);
    put_le32(b.data() + 12, r.msg_number);
    put_le16(b.data() + 16, r.next_slot);
}

std::string link_area_file_name(const std::string& base_path, std::int16_t area, const char* ext) {
    return ascii::to_upper(area_file_name(base_path, area, ext));
}

void log_link_read_failure(const std::string& name, const char* then) {
    // Call this before anything else can change errno; a 0 is logged as EIO, not as success.
    const int e = errno ? errno : EIO;
    log_fmt(LOG_ERROR, "Read error on %s (%s) ... %s", name.c_str(), std::strerror(e), then);
}

bool link_file_present_but_unopened(const std::string& name) {
    if (platform::file_exists(name)) return true;
    platform::FileError e = platform::check_access(name, false);
    // Only these two errors prove absence; denied access counts as present.
    return e != platform::FileError::not_found && e != platform::FileError::path_not_found;
}

bool link_file_writable(const std::string& name) {
    // Any result but a refusal passes, so a missing file does not stop a first save.
    return platform::check_access(name, true) != platform::FileError::access_denied;
}
