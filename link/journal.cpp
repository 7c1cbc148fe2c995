// The journals of VeltoLink's two steps. Each records, before the first
// change that must not stay half done, everything needed to finish it: the
// next start rolls it forward, so a stop or a crash in between neither loses
// mail nor hands it over twice.
//
// A journal is a text file in the board directory, one record per line:
// a tag, then fields separated by tabs; bytes below 0x20 and '%' in a field
// are written as %XX.
#include "common/ascii.h"
#include "common/journal.h"
#include "link/link.h"
#include "platform/platform.h"

namespace {

std::string escape(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x20 || c == '%') {
            char b[4];
            std::snprintf(b, sizeof b, "%%%02X", c);
            out += b;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string unescape(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() + 0 && ascii::hex_value(s[i + 1]) >= 0 && ascii::hex_value(s[i + 2]) >= 0) {
            out += static_cast<char>(ascii::hex_value(s[i + 1]) * 16 + ascii::hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

bool write_journal(const std::string& name, const std::vector<JournalRecord>& records) {
    std::string text;
    for (const JournalRecord& r : records) {
        text += r.tag;
        for (const std::string& f : r.fields) text += "\t" + escape(f);
        text += "\n";
    }
    return write_journal_text(name, text);
}

bool read_journal(const std::string& name, std::vector<JournalRecord>& records) {
    records.clear();
    std::string text;
    if (!read_journal_text(name, &text)) return false;
    for (std::size_t a = 0, b; (b = text.find('\n', a)) != std::string::npos; a = b + 1) {
        std::string line = text.substr(a, b - a);
        if (line.empty()) continue;
        JournalRecord r;
        r.tag = line[0];
        for (std::size_t p = line.find('\t'); p != std::string::npos;) {
            std::size_t q = line.find('\t', p + 1);
            r.fields.push_back(unescape(line.substr(p + 1, q == std::string::npos ? std::string::npos : q - p - 1)));
            p = q;
        }
        records.push_back(r);
    }
    return true;
}

bool drop_journal(const std::string& name) { return platform::remove_file(name); }
