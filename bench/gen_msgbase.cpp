// Message bases for the export benchmark.
//
//   gen_msgbase velto BOARD AREA TOTAL NEW
//     writes BOARD/MSGBASE/<AREA>.MES and .TX: TOTAL messages, the last NEW of
//     them waiting to be exported, the ones before already sent (one short
//     text block each, never read by an export that starts after them), and
//     BOARD/POINTERS.IDX with the area's high pointer at TOTAL - NEW.
//   gen_msgbase msg DIR COUNT
//     writes the same COUNT new messages as *.msg files 2.msg .. COUNT+1.msg
//     in DIR, local and unsent, for a tosser that scans such areas; 1.msg is
//     a sent message, as such tossers never export the first one.
//
// The new messages depend only on their index among the new ones, so both
// forms and every area size hold the same mail. Files are written through
// large buffers: a million headers take a few seconds.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "common/le.h"
#include "common/msgbase.h"
#include "common/stored_msg.h"
#include "kit/msgbase_fixture.h"

namespace {

const char* const kFirst[] = {"Ann", "Bob", "Carl", "Dora", "Eli", "Fay", "Gus", "Hal", "Ida", "Jon", "Kim", "Lou"};
const char* const kLast[] = {"Keeper", "Wire", "Reader", "Stone", "Baker", "Miller", "Frost", "Vance", "Hale"};
const char* const kWords[] = {"modem", "board", "the", "packet", "and", "a", "floppy", "drive", "belt",
                              "is", "old", "new", "mail", "hub", "night", "call", "baud", "sysop",
                              "echo", "for", "with", "of", "to", "nodelist", "every", "my", "disk"};

// A small fixed generator, so that runs and machines agree.
struct Rng {
    std::uint32_t s;
    std::uint32_t next() {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }
    std::uint32_t below(std::uint32_t n) { return next() % n; }
};

template <std::size_t N>
const char* pick(Rng& r, const char* const (&a)[N]) {
    return a[r.below(N)];
}

std::string name(Rng& r) { return std::string(pick(r, kFirst)) + " " + pick(r, kLast); }

// The i-th new message (0-based), numbered `number`; it answers the message
// two before it now and then, so REPLY lines are part of the work.
fx::BaseMessage new_message(std::uint32_t i, std::uint32_t number) {
    Rng r{i * 2654435761u + 12345u};
    r.next();
    fx::BaseMessage m;
    m.from = name(r);
    m.to = r.below(3) == 0 ? std::string("All") : name(r);
    m.subject = std::string("Re: ") + pick(r, kWords) + " " + pick(r, kWords) + " " + std::to_string(i);
    char date[9], time[9];
    std::snprintf(date, sizeof date, "%02u-%02u-94", 1 + r.below(12), 1 + r.below(28));
    std::snprintf(time, sizeof time, "%02u:%02u:%02u", r.below(24), r.below(60), r.below(60));
    m.date = date;
    m.time = time;
    m.number = number;
    m.reply_to = (i >= 2 && r.below(4) == 0) ? number - 2 : 0;
    std::uint32_t lines = 3 + r.below(6);  // 3 to 8 lines
    for (std::uint32_t l = 0; l < lines; ++l) {
        std::string line;
        std::uint32_t target = l + 1 == lines ? 10 : 40 + r.below(30);
        while (line.size() < target) {
            if (!line.empty()) line += ' ';
            line += pick(r, kWords);
        }
        m.lines.push_back(line);
    }
    return m;
}

// An already exported message: one short block, never read again.
fx::BaseMessage old_message(std::uint32_t number) {
    fx::BaseMessage m;
    m.from = "Old Writer";
    m.to = "All";
    m.subject = "Old news";
    m.number = number;
    m.export_flag = 'N';
    m.lines = {"Sent long ago."};
    return m;
}

class Out {
public:
    explicit Out(const std::string& path) : path_(path) {
        f_ = std::fopen(path.c_str(), "wb");
        if (!f_) {
            std::fprintf(stderr, "gen_msgbase: cannot create %s: %s\n", path.c_str(), std::strerror(errno));
            std::exit(2);
        }
        std::setvbuf(f_, nullptr, _IOFBF, 1 << 20);
    }
    ~Out() {
        if (std::fclose(f_) != 0) {
            std::fprintf(stderr, "gen_msgbase: cannot write %s\n", path_.c_str());
            std::exit(2);
        }
    }
    void write(const void* p, std::size_t n) {
        if (std::fwrite(p, 1, n, f_) != n) {
            std::fprintf(stderr, "gen_msgbase: cannot write %s\n", path_.c_str());
            std::exit(2);
        }
    }

private:
    std::string path_;
    std::FILE* f_;
};

// Appends one message to the area files; `block` is the next free block number.
void put_message(Out& mes, Out& tx, const fx::BaseMessage& m, std::uint32_t& block) {
    std::uint32_t first = block;
    for (const std::string& line : m.lines) {
        std::uint8_t b[kTextBlockSize];
        encode_text_block(fx::make_block(line), std::span<std::uint8_t, kTextBlockSize>(b));
        tx.write(b, sizeof b);
        ++block;
    }
    std::uint8_t h[kMessageHeaderSize];
    encode_message_header(fx::make_header(m, first, block - 1), std::span<std::uint8_t, kMessageHeaderSize>(h));
    mes.write(h, sizeof h);
}

int gen_velto(const std::string& board, int area, std::uint32_t total, std::uint32_t fresh) {
    if (fresh > total || area < 1) {
        std::fprintf(stderr, "gen_msgbase: NEW must not exceed TOTAL, AREA must be 1 or more\n");
        return 2;
    }
    std::string base = board + "/MSGBASE";
    mkdir(board.c_str(), 0777);
    mkdir(base.c_str(), 0777);
    {
        Out mes(base + "/" + std::to_string(area) + ".MES");
        Out tx(base + "/" + std::to_string(area) + ".TX");
        std::uint32_t block = 1;
        std::uint32_t old = total - fresh;
        for (std::uint32_t n = 1; n <= old; ++n) put_message(mes, tx, old_message(n), block);
        for (std::uint32_t i = 0; i < fresh; ++i) put_message(mes, tx, new_message(i, old + 1 + i), block);
    }
    fx::PointersFile p;
    p.serial = 1;
    p.high.assign(static_cast<std::size_t>(area), 0);
    p.high[static_cast<std::size_t>(area) - 1] = total - fresh;
    fx::write_pointers(board, p);
    return 0;
}

// *.msg: the stored message header, then the text with the kludges and lines
// a reader writes for a new local echomail message, ended by a NUL.
int gen_msg(const std::string& dir, std::uint32_t count) {
    mkdir(dir.c_str(), 0777);
    for (std::uint32_t i = 0; i <= count; ++i) {
        fx::BaseMessage m = i == 0 ? old_message(1) : new_message(i - 1, i);
        StoredMessageHeader h;
        set_stored_text(h.fromUserName, m.from.c_str());
        set_stored_text(h.toUserName, m.to.c_str());
        set_stored_text(h.subject, m.subject.c_str());
        static const char* const kMon[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        int mo = std::atoi(m.date.substr(0, 2).c_str());
        char dt[24];
        std::snprintf(dt, sizeof dt, "%s %s 94  %s", m.date.substr(3, 2).c_str(), kMon[(mo - 1) % 12], m.time.c_str());
        set_stored_text(h.dateTime, dt);
        h.origNode = 6;
        h.origNet = 250;
        h.destNet = 250;
        h.attribute = i == 0 ? 0x0108 : 0x0100;  // local; the first one sent
        std::uint8_t hb[kStoredHeaderSize];
        encode_stored_header(h, std::span<std::uint8_t, kStoredHeaderSize>(hb));
        char kl[64];
        std::snprintf(kl, sizeof kl, "\x01MSGID: 2:250/6 %08X\r", i);
        std::string text = kl;
        for (const std::string& l : m.lines) text += l + "\r";
        text += "--- Reader\r * Origin: Bench Board (2:250/6)\r";
        text.push_back('\0');
        Out f(dir + "/" + std::to_string(i + 1) + ".msg");  // message i is (i + 1).msg
        f.write(hb, sizeof hb);
        f.write(text.data(), text.size());
    }
    return 0;
}

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: gen_msgbase velto BOARD AREA TOTAL NEW\n"
                 "       gen_msgbase msg DIR COUNT\n");
    std::exit(2);
}

std::uint32_t number(const char* s) {
    char* end = nullptr;
    unsigned long v = std::strtoul(s, &end, 10);
    if (!*s || *end || v > 0xFFFFFFFFul) usage();
    return static_cast<std::uint32_t>(v);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::strcmp(argv[1], "velto") == 0)
        return gen_velto(argv[2], static_cast<int>(number(argv[3])), number(argv[4]), number(argv[5]));
    if (argc == 4 && std::strcmp(argv[1], "msg") == 0) return gen_msg(argv[2], number(argv[3]));
    usage();
}
