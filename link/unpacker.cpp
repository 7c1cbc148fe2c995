/*
 * Turns Unpacker lines into signature and command pairs, picks one by a bundle's leading bytes,
 * and runs its command in a work directory to unpack the bundle. After start returns ok, next
 * steps through what the program left there, and read_data reads the entry next returned last. The
 * work directory lasts as long as the ExternalBundle object, so entries must be read before it is
 * destroyed.
 */
#include "link/unpacker.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include "common/ascii.h"
#include "common/config.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace {

// Runs of blanks count as one separator, and blanks at either end give no empty word. Quotes have
// no special meaning, so a configured argument cannot contain a blank.
std::vector<std::string> words(const std::string& s) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && ascii::is_blank(s[i])) ++i;
        std::size_t j = i;
        while (j < s.size() && !ascii::is_blank(s[j])) ++j;
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

constexpr std::size_t kMostSignature = 16;

}  // namespace

bool parse_unpacker(const std::string& value, Unpacker& u, std::string& why) {
    std::vector<std::string> w = words(value);
    if (w.size() < 3) {
        why = "expected <name> <signature in hex> <command with %a and %d>";
        return false;
    }
    // Clears what an earlier parse left, since the signature bytes below are appended. After a
    // failure u may be partly filled.
    u = Unpacker{};
    u.name = w[0];
    const std::string& sig = w[1];
    // An even number of digits also keeps sig[i + 1] below within the string.
    if (sig.size() % 2 != 0 || sig.size() / 2 > kMostSignature) {
        why = "the signature " + sig + " is not 1 to 16 bytes in hex";
        return false;
    }
    for (std::size_t i = 0; i < sig.size(); i += 2) {
        // Two digits make one byte: 1F gives 1 * 16 + 15 = 31.
        int hi = ascii::hex_value(sig[i]), lo = ascii::hex_value(sig[i + 1]);
        if (hi < 0 || lo < 0) {
            why = "the signature " + sig + " is not 1 to 16 bytes in hex";
            return false;
        }
        u.signature.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    u.command.assign(w.begin() + 2, w.end());
    bool archive = false;
    for (const std::string& a : u.command) archive = archive || a.find("%a") != std::string::npos;
    if (!archive) {
        why = "the command has no %a (the archive)";
        return false;
    }
    return true;
}

// Lines keep their order in the file, which decides between overlapping signatures later. The
// first bad line ends the reading, with the earlier entries still in list; no Unpacker line at all
// is a success with an empty list.
bool read_unpackers(std::FILE* cfg, std::vector<Unpacker>& list, std::string& bad, std::string& why) {
    list.clear();
    for (const ConfigKeyLine& l : config_key_lines(cfg)) {
        if (!ascii::equal_nocase(l.key, "Unpacker")) continue;
        Unpacker u;
        if (!parse_unpacker(l.value, u, why)) {
            bad = l.value;
            return false;
        }
        list.push_back(std::move(u));
    }
    return true;
}

// The first match wins, so a longer signature must be listed before a shorter one that begins it.
// A head shorter than a signature cannot match it. The result points into list and is valid only
// while that vector is unchanged.
const Unpacker* unpacker_for(const std::vector<Unpacker>& list, const std::uint8_t* head, std::size_t n) {
    for (const Unpacker& u : list)
        if (u.signature.size() <= n && std::memcmp(head, u.signature.data(), u.signature.size()) == 0) return &u;
    return nullptr;
}

// Each word stays one argument, even when a path put into it has blanks. Inserted text is not
// scanned again, so a percent sign in a path is kept. With dir /w, -o%d becomes -o/w and %%
// becomes %; other uses of % stay as written.
std::vector<std::string> unpacker_argv(const Unpacker& u, const std::string& archive, const std::string& dir) {
    std::vector<std::string> argv;
    for (const std::string& word : u.command) {
        std::string out;
        for (std::size_t i = 0; i < word.size(); ++i) {
            if (word[i] == '%' && i + 1 < word.size()) {
                char c = word[i + 1];
                if (c == 'a' || c == 'd' || c == '%') {
                    out += c == 'a' ? archive : c == 'd' ? dir : std::string("%");
                    ++i;
                    continue;
                }
            }
            out += word[i];
        }
        argv.push_back(out);
    }
    return argv;
}

// dir_ is empty until start has made the directory, so an object that never got that far removes
// nothing.
ExternalBundle::~ExternalBundle() {
    if (!dir_.empty()) platform::remove_tree(dir_);
}

ExternalBundle::Start ExternalBundle::start(const Unpacker& u, const std::string& archive_host,
                                            const std::string& work_host, int timeout_seconds,
                                            std::uint64_t max_file_bytes, std::string& why) {
    // A directory left by a run that was stopped holds nothing of value: the
    // bundle it came from is still there.
    platform::remove_tree(work_host);
    if (!platform::make_private_directory(work_host)) {
        why = "cannot create " + work_host + ": " + std::strerror(errno);
        return Start::ours;
    }
    // Set before the program runs, so that partial output is removed too when it fails or times
    // out.
    dir_ = work_host;
    platform::ChildResult r =
        platform::run_child(unpacker_argv(u, archive_host, work_host), work_host, timeout_seconds, max_file_bytes);
    const std::string program = u.command.empty() ? u.name : u.command[0];
    switch (r.kind) {
    case platform::ChildResult::Kind::cannot_start:
        why = program + " cannot be run: " + std::strerror(r.error);
        return Start::ours;
    case platform::ChildResult::Kind::timed_out:
        why = program + " took longer than " + std::to_string(timeout_seconds) + " seconds";
        return Start::ours;
    case platform::ChildResult::Kind::signalled:
        why = program + " was ended by signal " + std::to_string(r.code);
        // This signal means a write went past the file size limit, so the message gives the limit
        // instead: 268435456 >> 20 is 256 MiB.
        if (r.code == SIGXFSZ) why = "unpacks to more than " + std::to_string(max_file_bytes >> 20) + " MiB";
        return Start::damaged;
    case platform::ChildResult::Kind::exited:
        if (r.code != 0) {
            why = program + " ended with exit code " + std::to_string(r.code);
            return Start::damaged;
        }
        break;
    }
    // Reached only after exit code 0. The three lists grow together, so one index describes one
    // entry in all of them.
    for (const platform::TreeEntry& e : platform::list_tree(work_host)) {
        paths_.push_back(work_host + "/" + e.path);
        names_.push_back(e.name);
        regular_.push_back(e.regular);
    }
    return Start::ok;
}

EntryRead ExternalBundle::next(std::string& name, bool& is_file) {
    if (at_ >= paths_.size()) return EntryRead::end;
    name = names_[at_];
    is_file = regular_[at_];
    // at_ is now one past the entry just returned, which is why read_data uses at_ - 1.
    ++at_;
    return EntryRead::entry;
}

bool ExternalBundle::read_data(std::vector<std::uint8_t>& buffer,
                               const std::function<bool(const std::uint8_t*, std::size_t)>& sink, std::string& why) {
    if (at_ == 0) return false;
    const std::string& path = paths_[at_ - 1];
    std::FILE* f = platform::open_host_regular(path);
    if (!f) {
        why = "cannot read " + names_[at_ - 1] + ": " + std::strerror(errno);
        return false;
    }
    bool ok = true;
    for (;;) {
        const platform::ReadResult r = platform::read_stream(f, buffer.data(), buffer.size());
        // Data is handed on before the end is checked, so a short last piece still reaches sink.
        // When sink refuses, the result is false and why is left unchanged.
        if (r.got > 0 && !sink(buffer.data(), r.got)) {
            ok = false;
            break;
        }
        if (!r.whole()) {
            if (r.failed()) {
                why = "cannot read " + names_[at_ - 1] + ": " + std::strerror(errno);
                ok = false;
            }
            break;
        }
    }
    std::fclose(f);
    return ok;
}
