// The hub packet of the import benchmark, message by message: echomail of
// realistic shape (10 to 40 lines of 60 to 75 characters, MSGID on each, a
// REPLY on some, PID, tear line, origin, SEEN-BY and PATH), from the hub
// 2:250/1 to the board 2:250/6. Shared by gen_packet and the in-process
// benchmarks; a fixed seed makes the same bytes everywhere.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "kit/util.h"

namespace bench_gen {

// splitmix64: small, fast, the same everywhere.
struct Rng {
    std::uint64_t s;
    std::uint64_t next() {
        std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    long in(long lo, long hi) { return lo + static_cast<long>(next() % static_cast<std::uint64_t>(hi - lo + 1)); }
};

inline const char* const kWords[] = {
    "the", "board", "mail", "packet", "node", "hub", "message", "area", "echo", "reply", "sysop", "modem",
    "night", "call", "file", "point", "zone", "net", "tosser", "origin", "line", "text", "read", "write",
    "about", "because", "which", "would", "could", "should", "there", "their", "every", "nothing", "really",
    "think", "know", "people", "time", "year", "today", "again", "still", "never", "always", "maybe",
    "with", "from", "into", "over", "under", "after", "before", "while", "other", "another", "same",
    "number", "system", "software", "version", "upgrade", "download", "upload", "archive", "nodelist",
    "weekend", "morning", "evening", "question", "answer", "problem", "solution", "works", "fine", "broken",
    "and", "but", "for", "not", "you", "all", "any", "can", "had", "her", "was", "one", "our", "out",
    "has", "him", "his", "how", "man", "new", "now", "old", "see", "two", "way", "who", "did", "its",
};
constexpr std::size_t kWordCount = sizeof kWords / sizeof kWords[0];

// A line of exactly len characters (60 to 75): words, the last one cut to fit.
inline std::string text_line(Rng& r, long len) {
    std::string s;
    while (static_cast<long>(s.size()) < len) {
        if (!s.empty()) s += ' ';
        const char* w = kWords[r.next() % kWordCount];
        s += w;
    }
    s.resize(static_cast<std::size_t>(len));
    if (s.back() == ' ') s.back() = '.';
    return s;
}

inline std::string area_tag(long i) {
    char b[32];
    std::snprintf(b, sizeof b, "ECHO%02ld", i + 1);
    return b;
}

// The MSGID of message k of the run (old and new messages share the space):
// senders spread over one net, serials unique.
struct Id {
    int net, node;
    std::uint32_t serial;
};
inline Id id_of(long k) {
    return Id{250 + static_cast<int>(k % 7), 1 + static_cast<int>((k / 7) % 300), 0x30000000u + static_cast<std::uint32_t>(k)};
}
inline std::string id_text(const Id& id) {
    char b[48];
    std::snprintf(b, sizeof b, "2:%d/%d %08x", id.net, id.node, static_cast<unsigned>(id.serial));
    return b;
}

inline const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

inline void put_packed(fx::Bytes& b, const Id& id, const std::string& to, const std::string& from, const std::string& subject,
                long seq) {
    fx::put16(b, 2);
    fx::put16(b, static_cast<std::uint16_t>(1));    // the hub, 2:250/1
    fx::put16(b, static_cast<std::uint16_t>(6));    // the board, 2:250/6
    fx::put16(b, static_cast<std::uint16_t>(250));
    fx::put16(b, static_cast<std::uint16_t>(250));
    fx::put16(b, 0);
    fx::put16(b, 0);
    char date[32];
    const long minute = seq % (60 * 24 * 28);
    std::snprintf(date, sizeof date, "%02ld %s 94  %02ld:%02ld:%02ld", 1 + minute / (60 * 24), kMonths[id.node % 12],
                  (minute / 60) % 24, minute % 60, seq % 60);
    fx::put_str(b, date);
    fx::put_str(b, to);
    fx::put_str(b, from);
    fx::put_str(b, subject);
}

inline const char* const kNames[] = {"Ann Lee", "Bob Miller", "Carla Jones", "Dan Fisher", "Eve Stone", "Frank Hill",
                              "Gina Marsh", "Hank Ford", "Ivy Brooks", "Jack Wood", "All"};
constexpr std::size_t kNameCount = sizeof kNames / sizeof kNames[0];

// Text as people type it, `lines` lines in all: paragraphs of 1 to 6 lines
// of 50 to 78 characters, the last one shorter, an empty line between them;
// a reply opens with a few quoted lines of the message it answers.
inline void put_typed_text(std::string& t, Rng& r, long lines, bool reply) {
    long n = 0;
    if (reply) {
        const char initials[] = {static_cast<char>('A' + r.next() % 26), static_cast<char>('A' + r.next() % 26), 0};
        for (long q = r.in(2, 5); q > 0 && n < lines; --q, ++n)
            t += std::string(" ") + initials + "> " + text_line(r, r.in(30, 70)) + "\r";
        if (n < lines) t += "\r", ++n;
    }
    while (n < lines) {
        const long p = r.in(1, 6);
        for (long i = 0; i < p && n < lines; ++i, ++n)
            t += text_line(r, i + 1 == p ? r.in(5, 60) : r.in(50, 78)) + "\r";
        if (n < lines) t += "\r", ++n;
    }
}

// One packed echomail message with its whole text: `lines` lines of 60 to
// 75 characters, or typed text (put_typed_text) when `typed`.
inline void put_echo(fx::Bytes& b, Rng& r, const std::string& tag, long k, long reply_to_k, long lines,
                     bool typed = false) {
    const Id id = id_of(k);
    const std::string subject = reply_to_k >= 0 ? "Re: thread " + std::to_string(reply_to_k % 997)
                                                : "Thread " + std::to_string(k % 997);
    put_packed(b, id, kNames[r.next() % kNameCount], kNames[r.next() % (kNameCount - 1)], subject, k);
    std::string t = "AREA:" + tag + "\r";
    t += "\x01MSGID: " + id_text(id) + "\r";
    if (reply_to_k >= 0) t += "\x01REPLY: " + id_text(id_of(reply_to_k)) + "\r";
    t += "\x01PID: Editor 2.1\r";
    if (typed)
        put_typed_text(t, r, lines, reply_to_k >= 0);
    else
        for (long i = 0; i < lines; ++i) t += text_line(r, r.in(60, 75)) + "\r";
    char origin[96];
    std::snprintf(origin, sizeof origin, " * Origin: Board number %d (2:%d/%d)\r", id.node, id.net, id.node);
    t += "--- Editor 2.1\r";
    t += origin;
    t += "SEEN-BY: 250/1 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24\r";
    t += "\x01PATH: 250/1\r";
    b.insert(b.end(), t.begin(), t.end());
    b.push_back(0);
}

}  // namespace bench_gen
