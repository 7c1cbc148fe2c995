// The import pass's read-ahead: the worker only reads, through the read
// function it was given; what a read brought (bytes, a short read, an error
// and its errno) is handed to the main thread as it came.
#include "importer/read_ahead.h"

#include <algorithm>
#include <cerrno>

#include "importer/importer.h"
#include "platform/thread.h"

namespace {

// Room for four of the largest reads, so that the worker always finds a place
// for the next one once the main thread holds no more than one.
constexpr std::size_t kRingReads = 4;
// As many as the ring can hold of the smallest reads.
constexpr std::size_t kPieces = 2048;

}  // namespace

ReadAhead::ReadAhead(std::size_t max_read, std::size_t (*read_size)(std::uint64_t want))
    : read_size_(read_size),
      ring_size_(kRingReads * max_read),
      ring_(new std::uint8_t[ring_size_]),
      pieces_(kPieces) {}

ReadAhead::~ReadAhead() {
    {
        std::lock_guard<std::mutex> g(mu_);
        quit_ = cancel_ = true;
    }
    worker_cv_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void ReadAhead::start(std::FILE* f, ReadAt read, std::span<const PackedMessage> messages) {
    stop();
    if (!thread_.joinable()) thread_ = platform::start_worker([this] { work(); });
    {
        std::lock_guard<std::mutex> g(mu_);
        file_ = f;
        read_ = read;
        messages_ = messages;
        busy_ = true;
        ++job_;
    }
    worker_cv_.notify_one();
    running_ = true;
}

void ReadAhead::stop() {
    if (!running_) return;
    std::unique_lock<std::mutex> lk(mu_);
    cancel_ = true;
    worker_cv_.notify_one();
    main_cv_.wait(lk, [this] { return !busy_; });
    cancel_ = job_done_ = holding_ = worker_waits_ = false;
    made_ = taken_ = 0;
    written_ = freed_ = wake_at_ = 0;
    file_ = nullptr;
    messages_ = {};
    running_ = false;
}

void ReadAhead::work() {
    std::unique_lock<std::mutex> lk(mu_);
    unsigned long seen = 0;
    for (;;) {
        worker_cv_.wait(lk, [&] { return quit_ || job_ != seen; });
        if (quit_) return;
        seen = job_;
        const std::size_t n = messages_.size();
        for (std::size_t i = 0; i < n && !cancel_; ++i) {
            const PackedMessage& m = messages_[i];
            const std::uint64_t want = m.end - m.offset;
            const std::size_t size = read_size_(want);
            const std::uint64_t cap = ring_size_;
            std::uint64_t at = written_;
            // A piece is never split: one that does not fit before the end of
            // the ring begins at its start.
            if (at % cap + size > cap) at += cap - at % cap;
            // Room for the bytes and the piece; once waiting, until half the
            // ring is free, so that the worker wakes once for many messages.
            const auto room = [&] { return at + size <= freed_ + cap && made_ - taken_ < kPieces; };
            while (!cancel_ && !room()) {
                worker_waits_ = true;
                wake_at_ = std::max(at + size - cap, written_ - std::min<std::uint64_t>(written_, cap / 2));
                worker_cv_.wait(lk);
            }
            worker_waits_ = false;
            if (cancel_) break;
            lk.unlock();
            errno = 0;
            const platform::ReadResult r = read_(file_, m.offset, ring_.get() + at % cap, size);
            const int error = errno;
            lk.lock();
            pieces_[made_ % kPieces] = Piece{m.offset, want, at, r.got, r.failed(), error};
            written_ = at + size;
            ++made_;
            if (main_waits_) main_cv_.notify_one();
        }
        job_done_ = true;
        busy_ = false;
        main_cv_.notify_all();
    }
}

// Lets go of the pieces before index pieces (under mu_).
void ReadAhead::let_go(std::size_t pieces) {
    if (pieces <= taken_) return;
    const Piece& last = pieces_[(pieces - 1) % kPieces];
    freed_ = last.at + read_size_(last.want);
    taken_ = pieces;
    if (worker_waits_ && freed_ >= wake_at_ && made_ - taken_ <= kPieces / 2) worker_cv_.notify_one();
}

const ReadAhead::Piece* ReadAhead::take(std::uint64_t offset, std::uint64_t want) {
    std::unique_lock<std::mutex> lk(mu_);
    // The piece in hand goes: the caller moves on.
    std::size_t next = taken_ + (holding_ ? 1 : 0);
    holding_ = false;
    let_go(next);
    for (;;) {
        if (next == made_) {
            if (job_done_) return nullptr;
            main_waits_ = true;
            main_cv_.wait(lk, [&] { return next != made_ || job_done_; });
            main_waits_ = false;
            continue;
        }
        const Piece& p = pieces_[next % kPieces];
        if (p.offset < offset) {
            // Passed over (filed before, or left to the caller).
            let_go(++next);
            continue;
        }
        if (p.offset != offset || p.want != want) return nullptr;
        holding_ = true;
        return &p;
    }
}

void ReadAhead::release() {
    std::lock_guard<std::mutex> g(mu_);
    if (holding_) let_go(taken_ + 1);
    holding_ = false;
}
