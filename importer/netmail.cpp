// Netmail that is not for the board's users goes to the mailer as a stored
// message, its text copied unchanged from the packet.
#include <cstring>
#include <string>
#include <vector>

#include "common/ascii.h"
#include "common/log.h"
#include "common/stored_msg.h"
#include "common/text.h"
#include "common/tracked.h"
#include "importer/importer.h"
#include "importer/progress.h"
#include "platform/platform.h"

namespace {

// Names that are no file in the attach directory: nothing, only dots (the
// directory itself or its parent), a name with a control byte (a line end
// would split the mailer's flow line), or a DOS device (CON, NUL, PRN, AUX,
// COMn, LPTn, with any extension), which would open the device.
bool plain_file_name(const std::string& name) {
    if (name.find_first_not_of('.') == std::string::npos) return false;
    if (has_control_byte(name)) return false;
    std::string base = name.substr(0, name.find('.'));
    ascii::make_upper(base);
    if (base == "CON" || base == "NUL" || base == "PRN" || base == "AUX") return false;
    if (base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) && base[3] >= '0' &&
        base[3] <= '9')
        return false;
    return true;
}

// The file names of a file-attach subject, each put into the attach
// directory: a name keeps only what follows its last drive or directory
// separator, so that no name points outside the directory. Names that are
// no plain file name are left out and given to dropped, as they came; names
// that lost a directory part go to moved, as they came.
std::string attach_subject(const char* subject, const std::string& attach_path, std::vector<std::string>& dropped,
                           std::vector<std::string>& moved) {
    std::string out;
    const std::size_t len = std::strlen(subject);
    std::size_t i = 0;
    for (;;) {
        std::size_t j = i;
        while (j < len && subject[j] != ' ') ++j;
        // A blank that ends the subject is kept, with no directory after it.
        if (i == len && i > 0) {
            if (!out.empty()) out += ' ';
            break;
        }
        std::size_t name = i;
        for (std::size_t k = i; k < j; ++k)
            if (subject[k] == ':' || subject[k] == '\\' || subject[k] == '/') name = k + 1;
        const std::string file(subject + name, j - name);
        if (plain_file_name(file)) {
            if (!out.empty()) out += ' ';
            out += attach_path;
            out += file;
            if (name > i) moved.emplace_back(subject + i, j - i);
        } else {
            dropped.emplace_back(subject + i, j - i);
        }
        if (j >= len) break;
        i = j + 1;
    }
    return out;
}

}  // namespace

Handover store_packed_netmail(ImportRun& run, const PackedMessage& m, const PackedMessageHeader& header,
                              const NetAddress& destination, const NetAddress& origin) {
    PacketStream& s = run.stream;
    const std::string& mailer_out_path = run.settings.mailer_out_path;
    const std::string& attach_path = run.settings.attach_path;
    const std::uint64_t offset = m.offset;
    StoredMessageWriter w;
    const bool open = begin_stored_message(w, mailer_out_path);
    if (!open) {
        // No name at all when every number is taken: name the directory.
        const std::string shown = w.name.empty() ? mailer_out_path + "*.MSG" : w.name;
        log_fmt(LOG_ERROR, "Can't open output file: %s ... Ignoring message.", shown.c_str());
    }

    const std::uint16_t attribute = header.fixed.attribute | kAttrKillSent | kAttrInTransit;
    std::string attached;
    if (attribute & kAttrFileAttached) {
        std::vector<std::string> dropped, moved;
        attached = attach_subject(header.subject, attach_path, dropped, moved);
        const std::string to = console_safe(header.toUserName);
        for (const std::string& d : dropped)
            log_fmt(LOG_ERROR,
                    "Attached file '%s' of netmail for %s is not a plain file name ... dropped from the subject.",
                    console_safe(d).c_str(), to.c_str());
        // The sender's directories mean nothing here; the sysop sees which
        // names pointed elsewhere before they became attach directory names.
        for (const std::string& m : moved)
            log_fmt(LOG_NORMAL,
                    "Attached file '%s' of netmail for %s names a place outside AttachPath ... taken as %s%s.",
                    console_safe(m).c_str(), to.c_str(), attach_path.c_str(),
                    console_safe(file_part(m)).c_str());
    }
    const StoredMessageHeader sh = stored_header_of(
        header, attribute & kAttrFileAttached ? attached.c_str() : header.subject, origin, destination, attribute);

    s.seek(m.text());
    if (!open) {
        s.skip_to_nul();
        return Handover::failed;
    }
    std::uint8_t raw[kStoredHeaderSize];
    encode_stored_header(sh, std::span<std::uint8_t, kStoredHeaderSize>(raw));
    stored_write(w, raw, sizeof raw);
    s.copy_to_nul([&](const std::uint8_t* p, std::size_t n) { stored_write(w, p, n); });
    const std::uint8_t nul = 0;
    stored_write(w, &nul, 1);
    if (s.read_error()) {
        // A text we could not read whole is not handed on; the packet is kept.
        abandon_stored_message(w);
        return Handover::failed;
    }
    // Whole and on the disk before the record that it may be handed over,
    // and that record before the file gets its .MSG name: a rerun then
    // knows whether it went (its temporary is gone) or not.
    if (!w.write_failed && !platform::flush_to_disk(w.file)) {
        log_fmt(LOG_ERROR, "Can't write output file: %s ... Ignoring message.", w.name.c_str());
        abandon_stored_message(w);
        return Handover::failed;
    }
    if (!w.write_failed) platform::sync_directory(mailer_out_path);  // the temporary's name too
    if (!w.write_failed && !run.progress.netmail_pending(offset, w.temp_name, w.length, w.digest)) {
        // The record may have gone in all the same: the temporary stays, so
        // that the next start finds the message not handed over (or, with
        // no record, clears it away as a stopped run's temporary).
        close_tracked(w.file);
        w.file = nullptr;
        forget_temporary(w.temp_name);
        w.temp_name.clear();
        return Handover::failed;
    }
    // Named by the record now: a run that ends before the commit leaves it
    // for the next start to judge, instead of removing it on the way out.
    forget_temporary(w.temp_name);
    if (!finish_stored_message(w, mailer_out_path)) {
        log_fmt(LOG_ERROR, "Can't write output file: %s ... Ignoring message.", w.name.c_str());
        run.progress.netmail_cancelled(offset);
        return Handover::failed;
    }
    run.progress.netmail_done(offset);
    log_fmt(LOG_NORMAL, "Outputing netmail for %s (%d:%d/%d.%d) to %s", header.toUserName, destination.zone,
            destination.net, destination.node, destination.point, w.name.c_str());
    return Handover::done;
}
