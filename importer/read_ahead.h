// The import pass's read-ahead: a worker reads the next messages of an area
// into a ring of its own while the main thread imports the one in hand.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "platform/platform.h"

struct PackedMessage;

class ReadAhead {
public:
    using ReadAt = platform::ReadResult (*)(std::FILE* f, std::uint64_t offset, void* buf, std::size_t n);
    // One message's read, as the worker made it.
    struct Piece {
        std::uint64_t offset = 0;
        std::uint64_t want = 0;  // the message's length, as the seek gives it
        std::uint64_t at = 0;    // where its bytes begin in the ring (counted on, never wrapped)
        std::size_t got = 0;
        bool failed = false;
        int error = 0;
    };

    // read_size(want): how many bytes the stream reads for a message of want bytes.
    ReadAhead(std::size_t max_read, std::size_t (*read_size)(std::uint64_t want));
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Reads the messages (in ascending offsets) of f ahead through read until
    // stop(); they must stay where they are until then.
    void start(std::FILE* f, ReadAt read, std::span<const PackedMessage> messages);
    // Back to idle: the worker no longer touches the file or the messages.
    void stop();
    [[nodiscard]] bool running() const { return running_; }

    // The piece read for the message at offset of want bytes, waiting for the
    // worker when it has not got there yet; nullptr when it holds none (the
    // caller reads the message itself). Pieces before it are let go; it stays
    // valid until the next take, release or stop.
    [[nodiscard]] const Piece* take(std::uint64_t offset, std::uint64_t want);
    // Lets the piece last taken go.
    void release();
    [[nodiscard]] const std::uint8_t* bytes(const Piece& p) const { return ring_.get() + p.at % ring_size_; }

private:
    void work();
    void read_job();
    void let_go(std::size_t pieces);

    std::size_t (*const read_size_)(std::uint64_t);
    // Not cleared: a small packet's run touches only the pages it uses.
    const std::size_t ring_size_;
    std::unique_ptr<std::uint8_t[]> ring_;
    std::vector<Piece> pieces_;

    std::mutex mu_;
    std::condition_variable worker_cv_;
    std::condition_variable main_cv_;
    // The job, set by start (under mu_).
    std::FILE* file_ = nullptr;
    ReadAt read_ = nullptr;
    std::span<const PackedMessage> messages_;
    unsigned long job_ = 0;  // jobs started
    bool cancel_ = false;    // the job is to end now
    bool busy_ = false;      // the worker is on a job
    bool quit_ = false;
    // The ring, counted on: pieces made and taken, bytes written and let go.
    std::size_t made_ = 0;
    std::size_t taken_ = 0;  // pieces the main thread is done with
    bool holding_ = false;   // piece taken_ is the one in hand
    bool job_done_ = false;  // every message of the job has its piece
    std::uint64_t written_ = 0;
    std::uint64_t freed_ = 0;
    bool worker_waits_ = false;
    std::uint64_t wake_at_ = 0;  // freed_ the waiting worker needs
    bool main_waits_ = false;

    bool running_ = false;  // main thread's view: a job was started and not stopped
    std::thread thread_;
};
