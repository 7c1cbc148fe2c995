// The packet stream and the readers of packed message headers and text lines.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/ascii.h"
#include "common/log.h"
#include "importer/importer.h"
#include "platform/platform.h"
#include "platform/thread.h"

// ------------------------------------------------------------ packet stream

void PacketStream::attach_file(std::FILE* f) {
    detach();
    file_ = f;
    // Our buffer does the buffering; the stream's own would copy every byte twice.
    std::setvbuf(f, nullptr, _IONBF, 0);
    buf_.resize(kChunk);
    data_ = buf_.data();
    long at = std::ftell(f);
    base_ = at > 0 ? static_cast<std::uint64_t>(at) : 0;
}

void PacketStream::attach_memory(const std::uint8_t* data, std::size_t size) {
    detach();
    memory_ = true;
    data_ = data;
    len_ = size;
    eof_ = true;
}

PacketStream::~PacketStream() = default;

void PacketStream::detach() {
    end_read_ahead();
    file_ = nullptr;
    data_ = buf_.data();
    len_ = pos_ = 0;
    base_ = want_end_ = 0;
    run_read_ = 0;
    memory_ = eof_ = error_ = false;
    error_number_ = 0;
    lookahead = -1;
    invalid_headers = 0;
}

std::size_t PacketStream::read_size(std::uint64_t want) {
    const std::size_t w = static_cast<std::size_t>(std::min<std::uint64_t>(want ? want : kChunk, kChunk));
    return std::min<std::size_t>(std::max<std::size_t>(w, 512), kChunk);
}

// An area of fewer messages reads them itself: the worker's hand-over (some
// 80 us an area) costs more than the reads it would take over (about 1 us
// each).
constexpr std::size_t kReadAheadFrom = 100;

void PacketStream::read_ahead(std::span<const PackedMessage> messages) {
    end_read_ahead();
    if (!file_ || memory_ || !ahead_allowed_ || messages.size() < kReadAheadFrom || platform::reads_watched())
        return;
    if (!ahead_) ahead_ = std::make_unique<ReadAhead>(kChunk, &PacketStream::read_size);
    ahead_->start(file_, read_, messages);
}

void PacketStream::end_read_ahead() {
    if (!ahead_ || !ahead_->running()) return;
    leave_piece();
    ahead_->stop();
}

// Our own buffer, empty, the stream at at.
void PacketStream::own_buffer_at(std::uint64_t at) {
    base_ = at;
    len_ = pos_ = 0;
    data_ = buf_.data();
    in_piece_ = false;
}

// Off the read-ahead's piece, at the same place: the worker may reuse it.
void PacketStream::leave_piece() {
    if (!in_piece_) return;
    own_buffer_at(tell());
    ahead_->release();
}

// The worker's read of the message at off, taken as the read of it here
// would have been taken: false when it holds none.
bool PacketStream::take_ahead(std::uint64_t off, std::uint64_t want) {
    const ReadAhead::Piece* p = ahead_->take(off, want);
    if (!p) {
        // The piece in hand is gone: the stream stands at the end of what it held.
        if (in_piece_) own_buffer_at(base_ + len_);
        return false;
    }
    if (p->failed) {
        own_buffer_at(off);
        error_ = true;
        error_number_ = p->error;
        ahead_->release();
    } else {
        base_ = off;
        pos_ = 0;
        data_ = ahead_->bytes(*p);
        len_ = p->got;
        in_piece_ = true;
    }
    return true;
}

bool PacketStream::fill_at(std::uint64_t off, std::size_t n) {
    leave_piece();
    base_ = off;
    len_ = pos_ = 0;
    if (!file_ || error_) return false;
    n = std::min(std::max<std::size_t>(n, 512), buf_.size());
    const platform::ReadResult r = read_(file_, off, buf_.data(), n);
    if (r.failed()) {
        error_ = true;
        error_number_ = errno;
        return false;
    }
    // A short read is the end of the file only when nothing came: the next
    // fill asks again from where this one stopped.
    len_ = r.got;
    return r.got > 0;
}

bool PacketStream::refill() {
    if (memory_) return false;
    std::uint64_t at = base_ + len_;
    std::size_t n = kChunk;
    // Within a range a seek asked for, read only what is left of it.
    if (want_end_ > at) n = static_cast<std::size_t>(std::min<std::uint64_t>(want_end_ - at, kChunk));
    return fill_at(at, n);
}

std::size_t PacketStream::avail() {
    if (pos_ >= len_ && !refill()) return 0;
    return len_ - pos_;
}

void PacketStream::seek(std::uint64_t off, std::uint64_t want) {
    lookahead = -1;
    if (memory_) {
        // Past the end: an empty stream from there on.
        pos_ = static_cast<std::size_t>(std::min<std::uint64_t>(off, len_));
        return;
    }
    const std::uint64_t end = base_ + len_;
    if (off >= base_ && off + std::min<std::uint64_t>(want, kChunk) <= end) {
        pos_ = static_cast<std::size_t>(off - base_);
        want_end_ = off + want;
        return;
    }
    std::size_t w = static_cast<std::size_t>(std::min<std::uint64_t>(want ? want : kChunk, kChunk));
    if (ahead_ && ahead_->running() && !error_ && want > 0) {
        if (take_ahead(off, want)) {
            run_read_ = w;
            want_end_ = off + w;
            return;
        }
    }
    if (off == end) {
        // Adjacent to what we hold: read on in growing steps, so that a run of
        // messages costs few reads and a jump after it wastes little.
        run_read_ = std::min(kChunk, std::max(run_read_ * 2, w));
        pos_ = len_;
        want_end_ = off + run_read_;
        return;
    }
    run_read_ = w;
    want_end_ = off + w;
    fill_at(off, w);
}

void PacketStream::skip(std::uint64_t n) {
    lookahead = -1;
    while (n > 0) {
        const std::size_t k = avail();
        if (k == 0) return;
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(k, n));
        advance(take);
        n -= take;
    }
}

bool PacketStream::skip_to_nul() {
    for (;;) {
        std::size_t n = avail();
        if (n == 0) return false;
        const void* z = std::memchr(cur(), 0, n);
        if (z) {
            advance(static_cast<std::size_t>(static_cast<const std::uint8_t*>(z) - cur()) + 1);
            return true;
        }
        advance(n);
    }
}

// ---------------------------------------------------------------- readers

namespace {

// Reads count little-endian words into out, a byte missing at the end of the
// file reading as 0; true when the last word was whole.
bool read_words(PacketStream& s, std::uint8_t* out, std::size_t count) {
    if (s.avail() >= 2 * count) {
        std::memcpy(out, s.cur(), 2 * count);
        s.advance(2 * count);
        return true;
    }
    bool whole = true;
    for (std::size_t i = 0; i < count; ++i) {
        int lo = s.get();
        int hi = lo < 0 ? -1 : s.get();
        out[2 * i] = static_cast<std::uint8_t>(lo < 0 ? 0 : lo);
        out[2 * i + 1] = static_cast<std::uint8_t>(hi < 0 ? 0 : hi);
        whole = hi >= 0;
    }
    return whole;
}

// Bytes that end a run of ordinary line characters.
struct LineStops {
    bool stop[256] = {};
    constexpr LineStops() {
        stop[0x00] = stop[0x0A] = stop[0x0D] = stop[0x8D] = true;
    }
};
constexpr LineStops kStops;

inline std::uint64_t byteswap64(std::uint64_t v) {
    std::uint64_t r = 0;
    for (int i = 0; i < 8; ++i) r = (r << 8) | ((v >> (8 * i)) & 0xFF);
    return r;
}

// Non-zero when some byte of v is 0.
inline std::uint64_t has_zero(std::uint64_t v) {
    return (v - 0x0101010101010101ull) & ~v & 0x8080808080808080ull;
}

// Non-zero when some byte of v is below 0x0E (bytes of 0x80 and above never
// count).
inline std::uint64_t below_0e(std::uint64_t v) {
    return (v - 0x0E0E0E0E0E0E0E0Eull) & ~v & 0x8080808080808080ull;
}

int finish_line(PacketLine& line, int result, bool trim) {
    if (trim)
        while (line.len > 0 && ascii::is_blank(static_cast<unsigned char>(line.text[line.len - 1]))) --line.len;
    line.text[line.len] = '\0';
    return result;
}

// finish_line for a line left in the stream's buffer.
int finish_view(PacketLine& line, int result, bool trim) {
    if (trim)
        while (line.len > 0 && ascii::is_blank(static_cast<unsigned char>(line.view[line.len - 1]))) --line.len;
    return result;
}

}  // namespace

bool read_packed_string(PacketStream& s, char* field, std::size_t size) {
    std::size_t kept = 0;
    const std::size_t room = size > 0 ? size - 1 : 0;
    for (;;) {
        std::size_t n = s.avail();
        if (n == 0) {
            if (size > 0) field[kept] = '\0';
            return false;
        }
        const void* z = std::memchr(s.cur(), 0, n);
        std::size_t k = z ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(z) - s.cur()) : n;
        std::size_t take = std::min(k, room - kept);
        std::memcpy(field + kept, s.cur(), take);
        kept += take;
        s.advance(z ? k + 1 : k);
        if (z) {
            if (size > 0) field[kept] = '\0';
            return true;
        }
    }
}

namespace {

// The four strings after the fixed part; every one is read, also after one
// the file cut off. Without keep they are only passed over.
bool read_header_strings(PacketStream& s, PackedMessageHeader& h, bool keep = true) {
    if (!keep) {
        bool whole = true;
        for (int i = 0; i < 4; ++i) whole &= s.skip_to_nul();
        return whole;
    }
    bool whole = read_packed_string(s, h.dateTime, sizeof h.dateTime);
    whole &= read_packed_string(s, h.toUserName, sizeof h.toUserName);
    whole &= read_packed_string(s, h.fromUserName, sizeof h.fromUserName);
    whole &= read_packed_string(s, h.subject, sizeof h.subject);
    return whole;
}

// A message type other than 2: no message follows.
HeaderRead wrong_type(PacketStream& s, const PackedMessageHeader& h) {
    // A broken packet can hold thousands: the log shows the first few.
    if (s.invalid_headers++ < kInvalidHeaderLines)
        log_fmt(LOG_ERROR, "Invalid message header; Version %d not supported",
                static_cast<int>(static_cast<std::int16_t>(h.fixed.msgType)));
    return HeaderRead::incomplete;
}

}  // namespace

HeaderRead read_packed_header(PacketStream& s, PackedMessageHeader& h, bool* end_word, bool strings) {
    h = PackedMessageHeader{};
    if (end_word) *end_word = false;
    std::array<std::uint8_t, kPackedFixedSize> fixed{};
    if (s.avail() >= kPackedFixedSize) {
        // The common case: the whole fixed part is in the buffer.
        std::memcpy(fixed.data(), s.cur(), kPackedFixedSize);
        h.fixed = decode_packed_fixed(fixed);
        if (h.fixed.msgType != 2) {
            s.advance(4);
            return wrong_type(s, h);
        }
        s.advance(kPackedFixedSize);
        return read_header_strings(s, h, strings) ? HeaderRead::whole : HeaderRead::incomplete;
    }
    // The first two words decide whether a message follows; after a wrong
    // type the stream is left behind them.
    const auto decode = [&] { h.fixed = decode_packed_fixed(fixed); };
    if (!read_words(s, fixed.data(), 1)) {
        decode();
        return HeaderRead::end_of_file;
    }
    bool more = read_words(s, fixed.data() + 2, 1);
    decode();
    if (h.fixed.msgType != 2 && more) return wrong_type(s, h);
    if (!more && h.fixed.msgType == 0 && end_word) *end_word = true;
    (void)read_words(s, fixed.data() + 4, 5);
    decode();
    return read_header_strings(s, h, strings) ? HeaderRead::whole : HeaderRead::incomplete;
}

bool read_routed_header(PacketStream& s, const PackedMessage& m, PackedMessageHeader& h) {
    h = PackedMessageHeader{};
    std::array<std::uint8_t, kPackedFixedSize> fixed{};
    const bool whole_fixed = read_words(s, fixed.data(), kPackedFixedSize / 2);
    h.fixed = decode_packed_fixed(fixed);
    if (!whole_fixed || h.fixed.msgType != 2 || !read_header_strings(s, h) || s.tell() != m.text()) return false;
    s.skip(m.body_skip - m.text_skip);
    return s.tell() == m.body();
}

int read_packet_line(PacketStream& s, PacketLine& line) {
    const int r = scan_packet_line(s, line);
    line.own();
    // The byte after a line's CR counts as read here (the look-ahead).
    if (line.next_left) s.lookahead = s.get();
    return r;
}

namespace {

#if defined(__SSE2__)
// Sixteen bytes at a time from k while sixteen fit before lim, each of the
// four stops compared for itself: true with k at the first stop (the lowest
// flag is the line's end), false with k where the whole vectors end. An '@'
// among the bytes looked at (perhaps after the line's end) sets at_sign.
inline bool sixteen_at_a_time(const std::uint8_t* p, std::size_t& k, std::size_t lim, bool& at_sign) {
    const __m128i nul = _mm_setzero_si128();
    const __m128i lf = _mm_set1_epi8(0x0A);
    const __m128i cr = _mm_set1_epi8(0x0D);
    const __m128i soft = _mm_set1_epi8(static_cast<char>(0x8D));
    const __m128i at = _mm_set1_epi8('@');
    __m128i at_seen = _mm_setzero_si128();
    bool found = false;
    for (; k + 16 <= lim; k += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
        at_seen = _mm_or_si128(at_seen, _mm_cmpeq_epi8(v, at));
        const __m128i stops = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, nul), _mm_cmpeq_epi8(v, lf)),
                                           _mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, soft)));
        const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(stops));
        if (m != 0) {
            k += static_cast<std::size_t>(std::countr_zero(m));
            found = true;
            break;
        }
    }
    if (_mm_movemask_epi8(at_seen) != 0) at_sign = true;
    return found;
}
#endif

// The line's end at p[k], and what ends it, in the buffer: the stream is
// moved past them as the byte path takes CR and the byte after it, except
// that a byte which begins the next line is left there. The line's result.
int take_line_end(PacketStream& s, PacketLine& line, const std::uint8_t* p, std::size_t k) {
    const int stop = p[k];
    int result = stop;
    std::size_t used = k + 1;
    if (stop == 0x0D) {
        result = p[k + 1];
        if (result == 0x0A || result == 0)
            ++used;
        else
            line.next_left = true;
    }
    s.advance(used);
    return result;
}

// Any line, wherever the buffer ends and whatever the stream holds back.
[[gnu::noinline]] int scan_any_line(PacketStream& s, PacketLine& line) {
    line.len = 0;
    line.view = nullptr;
    line.at_sign = false;
    line.next_left = false;
    bool after_cr = false;
    for (;;) {
        int c;
        if (s.lookahead >= 0) {
            c = s.lookahead;
            s.lookahead = -1;
        } else {
            if (!after_cr) {
                // The common case: a run of ordinary characters straight from the buffer.
                std::size_t n = s.buffered();
                if (n == 0) n = s.avail();
                const std::uint8_t* p = s.cur();
                std::size_t lim = std::min(n, kLineMax - line.len);
                std::size_t k = 0;
                // Eight bytes at a time. A word flags its bytes below 0x0E
                // (NUL, LF and CR among them) and 0x8D; the lowest flag is exact
                // (a false one can only follow a true one). A flagged control
                // character that ends nothing is passed over.
                bool found = false;
                // Any '@' among the bytes looked at (and perhaps some after
                // the line's end): the colour codes' cue.
                std::uint64_t ats = 0;
#if defined(__SSE2__)
                bool at16 = false;
                found = sixteen_at_a_time(p, k, lim, at16);
                if (at16) ats = 1;
#endif
                while (!found && k + 8 <= lim) {
                    std::uint64_t v;
                    std::memcpy(&v, p + k, 8);
                    if constexpr (std::endian::native != std::endian::little) {
                        v = byteswap64(v);
                    }
                    ats |= has_zero(v ^ 0x4040404040404040ull);
                    const std::uint64_t m = below_0e(v) | has_zero(v ^ 0x8D8D8D8D8D8D8D8Dull);
                    if (!m) {
                        k += 8;
                        continue;
                    }
                    const std::size_t at = k + static_cast<std::size_t>(std::countr_zero(m)) / 8;
                    if (kStops.stop[p[at]]) {
                        k = at;
                        found = true;
                        break;
                    }
                    k = at + 1;
                }
                if (!found) {
                    while (k < lim && !kStops.stop[p[k]]) ats |= p[k++] == '@';
                    found = k < lim;
                }
                if (ats) line.at_sign = true;
                if (found && (p[k] != 0x0D || k + 1 < n)) {
                    // The line's end and what ends it are in the buffer; a line
                    // wholly there stays there.
                    if (line.len == 0) {
                        line.view = reinterpret_cast<const char*>(p);
                        line.len = k;
                    } else {
                        std::memcpy(line.text + line.len, p, k);
                        line.len += k;
                    }
                    const bool trim = p[k] != 0;
                    const int result = take_line_end(s, line, p, k);
                    return line.view ? finish_view(line, result, trim) : finish_line(line, result, trim);
                }
                std::memcpy(line.text + line.len, p, k);
                line.len += k;
                s.advance(k);
                if (line.len == kLineMax)
                    return finish_line(line, static_cast<unsigned char>(line.text[kLineMax - 1]), true);
            }
            c = s.get();
        }
        if (c < 0) return finish_line(line, -1, true);
        if (after_cr) {
            if (c == 0x0A) return finish_line(line, c, true);
            if (c == 0x8D) {
                // CR 0x8D: this line, then an empty one.
                s.lookahead = c;
                return finish_line(line, c, true);
            }
            if (c != 0) s.lookahead = c;
            return finish_line(line, c, true);
        }
        if (c == 0x0D) {
            after_cr = true;
            continue;
        }
        if (c == 0x0A || c == 0x8D) return finish_line(line, c, true);
        if (c == 0) return finish_line(line, 0, false);
        if (c == '@') line.at_sign = true;
        line.text[line.len++] = static_cast<char>(c);
        if (line.len == kLineMax) return finish_line(line, c, true);
    }
}

}  // namespace

int scan_packet_line(PacketStream& s, PacketLine& line) {
#if defined(__SSE2__)
    // Nearly every line: shorter than the limit, its end and what ends it in
    // the buffer, nothing held back. Kept small, so that a line costs little
    // beyond its bytes; the rest goes the general way.
    if (s.lookahead < 0) {
        const std::uint8_t* p = s.cur();
        const std::size_t n = s.buffered();
        const std::size_t lim = std::min(n, kLineMax);
        std::size_t end = 0;
        bool at_sign = false;
        if (sixteen_at_a_time(p, end, lim, at_sign) && (p[end] != 0x0D || end + 1 < n)) {
            line.view = reinterpret_cast<const char*>(p);
            line.len = end;
            line.at_sign = at_sign;
            line.next_left = false;
            const bool trim = p[end] != 0;
            return finish_view(line, take_line_end(s, line, p, end), trim);
        }
    }
#endif
    return scan_any_line(s, line);
}
