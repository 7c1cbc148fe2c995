// The link windows of both programs: what they load from <n>.LNK, what the
// lookups answer, and the bytes the save writes back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/link_index.h"
#include "common/links_in.h"
#include "common/links_out.h"
#include "common/log.h"
#include "common/pointers.h"
#include "common/state.h"
#include "common/tracked.h"
#include "fixture/scoped.h"
#include "fixture/unit_test.h"
#include "fixture/unprivileged.h"
#include "kit/msgbase_fixture.h"
#include "kit/util.h"
#include "platform/platform.h"

namespace {

using fx::Bytes;

const NetAddress kBoard{2, 250, 6, 0};

// Six records of another node in the order a previous run left them, with
// next_slot values the load must ignore.
Bytes scattered_history(const NetAddress& other) {
    return fx::link_file({{other, 0x100, 3000, 0x7777}, {other, 0x50, 100, 0x7777}, {other, 0x200, 2956, 0x7777},
                          {other, 0x300, 5000, 0x7777}, {other, 0x400, 5001, 0x7777}, {other, 0x180, 2955, 0x7777}});
}

using fx::link_record;

void append(Bytes& to, const Bytes& b) { to.insert(to.end(), b.begin(), b.end()); }

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::uint32_t g_free_memory = 0;
std::uint32_t test_free_memory() { return g_free_memory; }
std::time_t test_now() { return 800000000; }
void test_wait() {}

// A link file that is there but cannot be opened: held with an exclusive
// lock by another open (as another node would hold it), or a directory.
struct Unopenable {
    enum Kind { held, directory };
    Kind kind;
    std::string path;
    int fd = -1;
    Unopenable(Kind k, const std::string& p, const Bytes& content) : kind(k), path(p) {
        if (kind == directory) {
            if (mkdir(path.c_str(), 0755) != 0) ADD_FAILURE() << "cannot make " << path;
            return;
        }
        fx::write_file(path, content);
        fd = ::open(path.c_str(), O_RDONLY);
        if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) ADD_FAILURE() << "cannot lock " << path;
    }
    // Readable again: the lock is dropped (a directory stays a directory).
    void release() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    ~Unopenable() {
        release();
        if (kind == directory)
            rmdir(path.c_str());
        else
            std::remove(path.c_str());
    }
    // The same thing is still there, byte for byte.
    void expect_unchanged(const Bytes& content) const {
        struct stat st;
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        if (kind == directory)
            EXPECT_TRUE(S_ISDIR(st.st_mode));
        else
            EXPECT_EQ(fx::read_file(path), content);
    }
    const char* name() const { return kind == held ? "held by another open" : "a directory"; }
};

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

class Links : public fx::UnitTest {
protected:
    Links() : UnitTest("VeltoOut") {}
    void SetUp() override {
        UnitTest::SetUp();
        platform::set_clock({test_now, test_wait});
        g_free_memory = 1000000;
        platform::set_free_memory(test_free_memory);
        open_log("VELTO.LOG", "w");
        serial_ = MsgidSerial(0x1000);
        windows(kDefaultLinkHistory);
    }
    void TearDown() override {
        out_.reset();
        in_.reset();
        UnitTest::TearDown();
    }
    // Both programs' windows afresh, keeping `history` records a file.
    void windows(std::uint32_t history) {
        out_.emplace(base_, history, kBoard);
        in_.emplace(base_, history);
    }
    LinksOut& out() { return *out_; }
    LinksIn& in() { return *in_; }
    MsgidSerial serial_;  // the run's, which the new records take from
    std::string lnk(int area) const { return dir_ / (std::to_string(area) + ".LNK"); }
    bool temp_left() const {
        for (const std::string& n : fx::list_dir(dir_.path()))
            if (n.size() > 4 && n.substr(n.size() - 4) == ".TMP") return true;
        return false;
    }

private:
    std::optional<LinksOut> out_;
    std::optional<LinksIn> in_;
};

// ------------------------------------------------------------------ exporter

TEST_F(Links, FirstExportWithoutFileRecordsThePackedMessages) {
    ASSERT_EQ(out().open(5, 3, 10, 7), LinksOpen::opened);
    EXPECT_EQ(out().for_message(8, serial_)->serial, 0x1000u);
    EXPECT_EQ(out().open(5, 3, 10, 7), LinksOpen::opened);  // already loaded: nothing changes
    const LinkRecord* r10 = out().for_message(10, serial_);     // 9 is not packed
    EXPECT_EQ(r10->serial, 0x1001u);
    EXPECT_EQ(r10->origin, kBoard);
    EXPECT_EQ(r10->msg_number, 10u);
    EXPECT_EQ(out().for_message(7, serial_)->serial, 0u);  // below the new range: no MSGID
    EXPECT_EQ(serial_.next(), 0x1002u);

    EXPECT_EQ(out().for_reply(8)->serial, 0x1000u);
    EXPECT_EQ(out().for_reply(9), nullptr);
    EXPECT_EQ(out().for_reply(0), nullptr);

    ASSERT_EQ(out().save(), LinksSave::saved);
    EXPECT_EQ(fx::read_file(lnk(5)), fx::link_file({{kBoard, 0x1000, 8}, {kBoard, 0x1001, 10}}));
    EXPECT_FALSE(temp_left());
}

// With a history of 2045 records the window is the one the 64 KB limit gave.
TEST_F(Links, Last5000Fresh3WithAHistoryOf2045KeepsTheNewest2045AndMergesBySerial) {
    windows(2045);
    const NetAddress other{1, 1, 1, 1};
    // File order as a previous run left it; next_slot values on disk are ignored.
    fx::write_file(lnk(5), scattered_history(other));
    debug_mode = 1;
    serial_ = MsgidSerial(0x250);
    ASSERT_EQ(out().open(5, 3, 5000, 4997), LinksOpen::opened);
    EXPECT_NE(log_text().find(" ... 36900 bytes for 2050 units\n"), std::string::npos);

    EXPECT_EQ(out().for_reply(3000)->serial, 0x100u);
    EXPECT_EQ(out().for_reply(2956)->serial, 0x200u);
    EXPECT_EQ(out().for_reply(2955), nullptr);
    EXPECT_EQ(out().for_reply(100), nullptr);
    EXPECT_EQ(out().for_reply(5001), nullptr);
    ASSERT_NE(out().for_reply(4000), nullptr);  // in range, no record: empty
    EXPECT_EQ(out().for_reply(4000)->serial, 0u);
    EXPECT_EQ(out().for_reply(5000)->serial, 0x300u);  // new slot not filled yet

    EXPECT_EQ(out().for_message(3000, serial_)->serial, 0x100u);  // a loaded record, unchanged
    for (std::uint32_t n = 4998; n <= 5000; ++n) EXPECT_EQ(out().for_message(n, serial_)->msg_number, n);
    EXPECT_EQ(serial_.next(), 0x253u);
    EXPECT_EQ(out().for_reply(5000)->serial, 0x252u);

    ASSERT_EQ(out().save(), LinksSave::saved);
    // Loaded records keep their chain links (slot of the next one read, 0xFFFF last).
    EXPECT_EQ(fx::read_file(lnk(5)),
              fx::link_file({{other, 0x100, 3000, 0}, {other, 0x200, 2956, 2044}, {kBoard, 0x250, 4998},
                             {kBoard, 0x251, 4999}, {kBoard, 0x252, 5000}, {other, 0x300, 5000, 0xFFFF}}));
    EXPECT_NE(log_text().find("Saving MSGID database for area: 5"), std::string::npos);
}

// By default every record of the area's messages stays: nothing below the
// newest 2045 numbers is lost, and replies to old messages find them.
TEST_F(Links, Last5000Fresh3KeepsEveryRecordAndMergesBySerial) {
    const NetAddress other{1, 1, 1, 1};
    fx::write_file(lnk(5), scattered_history(other));
    debug_mode = 1;
    serial_ = MsgidSerial(0x250);
    ASSERT_EQ(out().open(5, 3, 5000, 4997), LinksOpen::opened);
    EXPECT_NE(log_text().find(" ... 88308 bytes for 4906 units\n"), std::string::npos);
    EXPECT_EQ(out().for_reply(2955)->serial, 0x180u);
    EXPECT_EQ(out().for_reply(100)->serial, 0x50u);
    EXPECT_EQ(out().for_reply(5001), nullptr);
    for (std::uint32_t n = 4998; n <= 5000; ++n) EXPECT_EQ(out().for_message(n, serial_)->msg_number, n);
    ASSERT_EQ(out().save(), LinksSave::saved);
    // The loaded range runs from the lowest number the file holds (100);
    // next_slot: the slot (number - 100) of the record read after it.
    EXPECT_EQ(fx::read_file(lnk(5)),
              fx::link_file({{other, 0x100, 3000, 0}, {other, 0x50, 100, 2856}, {other, 0x200, 2956, 4900},
                             {kBoard, 0x250, 4998}, {kBoard, 0x251, 4999}, {kBoard, 0x252, 5000},
                             {other, 0x300, 5000, 2855}, {other, 0x180, 2955, 0xFFFF}}));
}

TEST_F(Links, WindowGeometry) {
    struct Case {
        const char* what;
        std::uint32_t last;
        std::uint32_t fresh;
        std::vector<std::uint32_t> in_file;
        const char* units;
        std::set<std::uint32_t> kept;
        std::uint32_t history = kDefaultLinkHistory;
    };
    const Case cases[] = {
        {"small area", 10, 2, {1, 11}, " ... 90 bytes for 5 units", {1}},
        {"more than 2048 new", 3000, 2500, {10, 952, 2999}, " ... 98856 bytes for 5492 units", {10, 952, 2999}},
        {"more than 65535 new", 70000, 65540, {10, 4460, 70000}, " ... 2439594 bytes for 135533 units",
         {10, 4460, 70000}},
        {"want above 65535", 70000, 10, {67962, 67963, 70000}, " ... 36918 bytes for 2051 units",
         {67962, 67963, 70000}},
        {"history of 100", 1000, 5, {899, 900, 901, 1000}, " ... 1926 bytes for 107 units", {901, 1000}, 100},
    };
    const NetAddress other{1, 1, 1, 1};
    g_free_memory = 16u * 1024u * 1024u;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        windows(c.history);
        Bytes file;
        for (std::uint32_t n : c.in_file) append(file, link_record(other, n, n));
        fx::write_file(lnk(7), file);
        const std::size_t log_at = log_text().size();
        debug_mode = 1;
        const std::uint32_t pointer = c.last - c.fresh;
        const std::uint32_t first_new = pointer + 1;
        ASSERT_EQ(out().open(7, c.fresh, c.last, pointer), LinksOpen::opened);
        debug_mode = 0;
        EXPECT_NE(log_text().find(c.units, log_at), std::string::npos);

        std::uint32_t serial = serial_.next();
        EXPECT_EQ(out().for_message(first_new - 1, serial_)->serial, c.kept.count(first_new - 1) ? first_new - 1 : 0);
        EXPECT_EQ(serial_.next(), serial);
        EXPECT_EQ(out().for_message(first_new, serial_)->serial, serial);
        EXPECT_EQ(out().for_message(c.last, serial_)->serial, serial + 1);
        ASSERT_EQ(out().save(), LinksSave::saved);

        std::set<std::uint32_t> written_old;
        std::size_t written_new = 0;
        for (const LinkRecord& r : fx::read_links(fx::read_file(lnk(7)))) {
            if (r.origin == other)
                written_old.insert(r.msg_number);
            else
                ++written_new;
        }
        EXPECT_EQ(written_old, c.kept);
        EXPECT_EQ(written_new, 2u);
    }
}

TEST_F(Links, TwoRecordsForOneMessageTheLastReadWinsOnce) {
    const NetAddress a{1, 1, 1, 1}, b{1, 1, 1, 2}, c{1, 1, 1, 3};
    fx::write_file(lnk(5), fx::link_file({{a, 0x10, 5}, {b, 0x20, 6}, {c, 0x30, 5}}));
    ASSERT_EQ(out().open(5, 1, 7, 6), LinksOpen::opened);
    EXPECT_EQ(out().for_reply(5)->origin, c);
    out().for_message(7, serial_);
    ASSERT_EQ(out().save(), LinksSave::saved);
    // The winner stays where message 5 first stood in the chain.
    EXPECT_EQ(fx::read_file(lnk(5)), fx::link_file({{c, 0x30, 5, 1}, {b, 0x20, 6, 0xFFFF}, {kBoard, 0x1000, 7}}));
}

TEST_F(Links, EqualSerialsTheFileRecordIsWrittenFirst) {
    const NetAddress other{1, 1, 1, 1};
    fx::write_file(lnk(5), link_record(other, 0x1000, 3));
    ASSERT_EQ(out().open(5, 1, 4, 3), LinksOpen::opened);
    out().for_message(4, serial_);  // gets serial 0x1000 too
    ASSERT_EQ(out().open(6, 1, 1, 0), LinksOpen::opened);  // saves the window of area 5 first
    EXPECT_EQ(fx::read_file(lnk(5)), fx::link_file({{other, 0x1000, 3, 0xFFFF}, {kBoard, 0x1000, 4}}));
    EXPECT_FALSE(fx::file_exists(lnk(6)));
}

TEST_F(Links, ExporterRefusesAWindowThatDoesNotFit) {
    // Five slots wanted (three new, no file); the check leaves 60 records' worth.
    // With room for fewer new slots the window takes what it may, and the
    // messages past them have no room (they wait for the next run).
    struct Window {
        std::uint32_t free;
        LinksOpen result;
        std::uint32_t room_up_to;  // the last message with a slot
    };
    // A window takes at most half of the room left (at least one slot).
    const LinksOpen ok = LinksOpen::opened;
    const Window cases[] = {{18 * 62, LinksOpen::no_memory, 0}, {18 * 63, ok, 8}, {18 * 66, ok, 9}, {18 * 68, ok, 10},
                            {18 * 10, ok, 10} /* wraps: the allocation decides */};
    for (const auto& c : cases) {
        g_free_memory = c.free;
        EXPECT_EQ(out().open(5, 3, 10, 7), c.result) << c.free;
        if (c.result != ok) {
            EXPECT_NE(log_text().find("Out of memory (lnk): 90 bytes short of happiness."), std::string::npos);
            EXPECT_EQ(out().for_message(8, serial_)->serial, 0u);  // nothing held
        } else {
            for (std::uint32_t n = 8; n <= 10; ++n) {
                EXPECT_EQ(out().room_for(n), n <= c.room_up_to) << c.free << " " << n;
                if (out().room_for(n)) {
                    EXPECT_NE(out().for_message(n, serial_)->serial, 0u);
                }
            }
            EXPECT_TRUE(out().room_for(7));  // not a new message
        }
        EXPECT_EQ(out().save(), LinksSave::saved);
        EXPECT_EQ(fx::file_exists(lnk(5)), c.result == ok) << c.free;
        std::remove(lnk(5).c_str());
    }
}

TEST_F(Links, DiscardedWindowSavesNothing) {
    fx::write_file(lnk(5), link_record({1, 1, 1, 1}, 0x10, 1));
    ASSERT_EQ(out().open(5, 2, 3, 1), LinksOpen::opened);
    out().for_message(2, serial_);
    out().close();
    EXPECT_EQ(out().save(), LinksSave::saved);
    EXPECT_EQ(fx::read_file(lnk(5)), link_record({1, 1, 1, 1}, 0x10, 1));
    EXPECT_EQ(out().for_message(3, serial_)->serial, 0u);
}

// A save that fails says so (the run then ends) and keeps the old file.
TEST_F(Links, ExporterSaveThatFailsKeepsTheOldFile) {
    const Bytes old = link_record({1, 1, 1, 1}, 0x10, 1);
    for (int kind = 0; kind < 2; ++kind) {
        SCOPED_TRACE(kind == 0 ? "temporary file cannot be made" : "disk full");
        fx::write_file(lnk(5), old);
        ASSERT_EQ(out().open(5, 1, 2, 1), LinksOpen::opened);
        out().for_message(2, serial_);
        if (kind == 0) {
            fx::ScopedNoMoreFiles limit;
            EXPECT_EQ(out().save(), LinksSave::failed);
        } else {
            fx::ScopedFileSizeLimit limit(0);
            EXPECT_EQ(out().save(), LinksSave::failed);
        }
        out().close();
        EXPECT_EQ(fx::read_file(lnk(5)), old);
        EXPECT_FALSE(temp_left());
    }
    // Only the first could still write its log line.
    EXPECT_NE(log_text().find(upper(lnk(5)) + ": No such file"), std::string::npos);
}

// A link file that is there but cannot be read is no first run: its records
// would be lost by the save. The window is refused (nothing held, nothing
// written), and the window of the area before was saved as usual.
TEST_F(Links, ExporterRefusesALinkFileThatCannotBeRead) {
    const Bytes old = link_record({1, 1, 1, 1}, 0x10, 1);
    for (auto kind : {Unopenable::held, Unopenable::directory}) {
        Unopenable u(kind, lnk(5), old);
        SCOPED_TRACE(u.name());
        ASSERT_EQ(out().open(4, 1, 1, 0), LinksOpen::opened);
        out().for_message(1, serial_);
        EXPECT_EQ(out().open(5, 1, 2, 1), LinksOpen::unreadable);
        EXPECT_EQ(fx::read_file(lnk(4)), link_record(kBoard, 0x1000, 1));
        EXPECT_NE(log_text().find(upper(lnk(5)) + " exists but cannot be read... exiting."), std::string::npos);
        EXPECT_EQ(out().for_message(2, serial_)->serial, 0u);  // nothing held
        EXPECT_EQ(out().save(), LinksSave::saved);
        u.expect_unchanged(old);
        EXPECT_FALSE(temp_left());
        std::remove(lnk(4).c_str());
        serial_ = MsgidSerial(0x1000);
    }
    // Once it can be read again, its records are there.
    Unopenable u(Unopenable::held, lnk(5), old);
    u.release();
    ASSERT_EQ(out().open(5, 1, 2, 1), LinksOpen::opened);
    EXPECT_EQ(out().for_reply(1)->serial, 0x10u);
    out().for_message(2, serial_);
    ASSERT_EQ(out().save(), LinksSave::saved);
    EXPECT_EQ(fx::read_file(lnk(5)), fx::link_file({{{1, 1, 1, 1}, 0x10, 1, 0xFFFF}, {kBoard, 0x1000, 2}}));
}

// ------------------------------------------------------------------ importer

// The importer's refusal (the packet is kept): nothing is held and the file
// is not replaced; the next packet finds its records again.
TEST_F(Links, ImporterRefusesALinkFileThatCannotBeRead) {
    const NetAddress r1{1, 1, 1, 0};
    const Bytes old = link_record(r1, 0x10, 1);
    for (auto kind : {Unopenable::held, Unopenable::directory}) {
        Unopenable u(kind, lnk(5), old);
        SCOPED_TRACE(u.name());
        ASSERT_EQ(in().open(4, 1), LinksOpen::opened);
        in().add(r1, 0x20, 1);
        EXPECT_EQ(in().open(5, 1), LinksOpen::unreadable);
        EXPECT_EQ(fx::read_file(lnk(4)), link_record(r1, 0x20, 1));  // the area before was saved
        EXPECT_NE(log_text().find(upper(lnk(5)) + " exists but cannot be read... the packet is kept."),
                  std::string::npos);
        EXPECT_EQ(in().find(r1, 0x10), 0u);
        in().add(r1, 0x30, 2);  // nowhere to go
        EXPECT_EQ(in().save(), LinksSave::saved);
        u.expect_unchanged(old);
        EXPECT_FALSE(temp_left());
        std::remove(lnk(4).c_str());
    }
    Unopenable u(Unopenable::held, lnk(5), old);
    u.release();
    ASSERT_EQ(in().open(5, 1), LinksOpen::opened);
    EXPECT_EQ(in().find(r1, 0x10), 1u);
    ASSERT_EQ(in().save(), LinksSave::saved);
    EXPECT_EQ(fx::read_file(lnk(5)), old);
}

TEST_F(Links, ImporterDupesComeOnlyFromLoadedRecords) {
    const NetAddress r1{1, 1, 1, 0}, r2{2, 2, 2, 2}, a{3, 3, 3, 0}, b{4, 4, 4, 4};
    const Bytes file = fx::link_file({{r1, 0x10, 1, 0x1234}, {r2, 0x20, 2}, {r1, 0x20, 6}, {r1, 0x10, 7}});
    fx::write_file(lnk(5), file);
    ASSERT_EQ(in().open(5, 3), LinksOpen::opened);
    EXPECT_EQ(in().find(r1, 0x10), 1u);  // the first of two
    EXPECT_EQ(in().find(r1, 0x20), 6u);
    EXPECT_EQ(in().find({1, 1, 1, 1}, 0x10), 0u);  // the point counts
    EXPECT_EQ(in().find(r2, 0x20), 2u);
    EXPECT_EQ(in().find(r2, 0x21), 0u);
    in().add(a, 0x30, 3);
    EXPECT_EQ(in().find(a, 0x30), 0u);  // same packet: not searched
    in().add({0, 0, 0, 0}, 0, 4);         // no MSGID: never written
    in().add(b, 0xFFFFFFFFu, 5);
    ASSERT_EQ(in().save(), LinksSave::saved);
    EXPECT_EQ(fx::read_file(lnk(5)), cat({file, link_record(a, 0x30, 3), link_record(b, 0xFFFFFFFFu, 5)}));

    // The next packet finds what the previous one recorded.
    ASSERT_EQ(in().open(5, 1), LinksOpen::opened);
    EXPECT_EQ(in().find(a, 0x30), 3u);
    EXPECT_EQ(in().find(b, 0xFFFFFFFFu), 5u);
    ASSERT_EQ(in().save(), LinksSave::saved);
}

TEST_F(Links, ImporterMergeOrder) {
    const NetAddress f{1, 1, 1, 0};
    const NetAddress n1{5, 1, 1, 0}, n2{5, 2, 2, 0}, n3{5, 3, 3, 0}, n4{5, 4, 4, 0};
    fx::write_file(lnk(9), fx::link_file({{f, 0x10, 1, 7}, {f, 0x30, 2, 8}, {f, 0x50, 3, 9}}));
    ASSERT_EQ(in().open(9, 5), LinksOpen::opened);
    in().add(n1, 0x50, 4);
    in().add(n2, 0x20, 5);
    in().add(n3, 0x60, 6);
    in().add(n4, 0x50, 7);  // one slot stays empty
    ASSERT_EQ(in().save(), LinksSave::saved);
    EXPECT_EQ(fx::read_file(lnk(9)), fx::link_file({{f, 0x10, 1, 7}, {n2, 0x20, 5}, {f, 0x30, 2, 8},
                                                    {f, 0x50, 3, 9}, {n4, 0x50, 7}, {n1, 0x50, 4},
                                                    {n3, 0x60, 6}}));
}

// The window holds every record of the file and new slots in half of the
// memory left; the rest of the area's messages come in later windows. Only a
// window without room for even one new slot is refused.
TEST_F(Links, ImporterWindowTakesWhatMemoryAllows) {
    const NetAddress f{1, 1, 1, 0};
    struct Case {
        std::uint32_t free;
        std::int32_t count;
        std::uint32_t in_file;  // records, ascending serials
        const char* line;       // the refusal, or nullptr
        std::uint32_t new_slots;
    };
    const Case cases[] = {
        {18 * 4, 3, 0, "Out of memory (p.ids): -18 bytes short of happiness.", 0},
        {18 * 5, 3, 0, nullptr, 1},
        {18 * 6, 3, 0, nullptr, 1},
        {18 * 8, 3, 0, nullptr, 2},
        {18 * 10, 3, 0, nullptr, 3},
        {1000000, 2047, 0, nullptr, 2047},
        // 10 records and their lookup order (3 units) leave room for 4, of
        // which a window takes half.
        {18 * 21, 5, 10, nullptr, 2},
        {18 * 17, 5, 10, "Out of memory (p.ids): -216 bytes short of happiness.", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.free) + " bytes free, " + std::to_string(c.count) + " new");
        Bytes file;
        for (std::uint32_t m = 1; m <= c.in_file; ++m) append(file, link_record(f, m * 0x10, m));
        if (c.in_file) fx::write_file(lnk(5), file);
        g_free_memory = c.free;
        const std::size_t log_at = log_text().size();
        EXPECT_EQ(in().open(5, c.count), c.line ? LinksOpen::no_memory : LinksOpen::opened);
        if (c.line) {
            EXPECT_NE(log_text().find(c.line, log_at), std::string::npos) << log_text().substr(log_at);
            EXPECT_EQ(in().find(f, 0x10), 0u);
            EXPECT_FALSE(in().full());
        } else {
            if (c.in_file) {
                EXPECT_EQ(in().find(f, 0x10 * c.in_file), c.in_file);
            }
            for (std::uint32_t i = 0; i < c.new_slots; ++i) {
                EXPECT_FALSE(in().full()) << i;
                in().add(f, 0x1000 + i, 100 + i);
            }
            EXPECT_TRUE(in().full());
        }
        EXPECT_EQ(in().save(), LinksSave::saved);
        EXPECT_EQ(fx::read_file(lnk(5)).size(), (c.in_file + (c.line ? 0 : c.new_slots)) * kLinkRecordSize);
        std::remove(lnk(5).c_str());
    }
}

// Windows one after another: each sees what the ones before it recorded.
TEST_F(Links, ImporterWindowsOneAfterAnother) {
    const NetAddress f{1, 1, 1, 0};
    g_free_memory = 18 * 6;  // one new slot in the first window
    std::int32_t left = 3;
    std::uint32_t number = 1;
    while (left > 0) {
        ASSERT_EQ(in().open(5, left), LinksOpen::opened);
        if (number > 1) {
            EXPECT_EQ(in().find(f, 0x10 * (number - 1)), number - 1);
        }
        while (!in().full() && left > 0) {
            in().add(f, 0x10 * number, number);
            ++number;
            --left;
        }
        g_free_memory += 18 * 2;
        ASSERT_EQ(in().save(), LinksSave::saved);
    }
    EXPECT_EQ(fx::read_file(lnk(5)), fx::link_file({{f, 0x10, 1}, {f, 0x20, 2}, {f, 0x30, 3}}));
}

// The history bound: a load keeps the records of the highest message numbers
// (in their file order), and so does the save.
TEST_F(Links, ImporterHistoryBoundKeepsTheNewest) {
    windows(4);
    const NetAddress f{1, 1, 1, 0}, n{5, 5, 5, 0};
    Bytes file;
    for (std::uint32_t m : {5u, 1u, 9u, 3u, 7u, 2u, 10u, 4u, 8u, 6u}) append(file, link_record(f, m * 0x10, m));
    append(file, link_record(f, 0, 11));  // never written: no claim to a slot
    fx::write_file(lnk(5), file);
    ASSERT_EQ(in().open(5, 2), LinksOpen::opened);
    EXPECT_EQ(in().find(f, 0x90), 9u);
    EXPECT_EQ(in().find(f, 0x70), 7u);
    EXPECT_EQ(in().find(f, 0x60), 0u);
    in().add(n, 0x75, 20);
    in().add(n, 0xB0, 21);
    ASSERT_EQ(in().save(), LinksSave::saved);
    EXPECT_EQ(fx::read_file(lnk(5)), fx::link_file({{n, 0x75, 20}, {f, 0x90, 9}, {f, 0xA0, 10}, {n, 0xB0, 21}}));

    // 3000 records in the file, one new message, a history of 2046.
    windows(2046);
    std::vector<std::uint32_t> order(3000);
    std::iota(order.begin(), order.end(), 1u);
    std::shuffle(order.begin(), order.end(), std::mt19937(3));
    file.clear();
    for (std::uint32_t m : order) append(file, link_record(f, m, m));
    fx::write_file(lnk(6), file);
    ASSERT_EQ(in().open(6, 1), LinksOpen::opened);
    in().add(n, 0x7FFFFFFF, 3001);
    ASSERT_EQ(in().save(), LinksSave::saved);
    std::vector<LinkRecord> back = fx::read_links(fx::read_file(lnk(6)));
    ASSERT_EQ(back.size(), 2046u);
    std::vector<std::uint32_t> kept_order;
    for (std::size_t i = 0; i + 1 < back.size(); ++i) kept_order.push_back(back[i].msg_number);
    std::vector<std::uint32_t> expect_order;
    for (std::uint32_t m : order)
        if (m > 3000 - 2045) expect_order.push_back(m);
    EXPECT_EQ(kept_order, expect_order);  // file order kept (their serials are unsorted)
    EXPECT_EQ(back.back().msg_number, 3001u);
}

// By default a file far past the old 2,048 records is kept whole, in either
// order, and every record of it is found.
TEST_F(Links, ImporterKeepsEveryRecordOfABigFile) {
    const NetAddress f{1, 1, 1, 0}, n{5, 5, 5, 0};
    g_free_memory = 16u * 1024u * 1024u;
    for (bool shuffled : {false, true}) {
        SCOPED_TRACE(shuffled ? "unsorted file" : "file in serial order");
        std::vector<std::uint32_t> order(5000);
        std::iota(order.begin(), order.end(), 1u);
        if (shuffled) std::shuffle(order.begin(), order.end(), std::mt19937(5));
        Bytes file;
        for (std::uint32_t m : order) append(file, link_record(f, m * 2, m));
        fx::write_file(lnk(6), file);
        ASSERT_EQ(in().open(6, 1), LinksOpen::opened);
        for (std::uint32_t m : {1u, 2u, 2500u, 4999u, 5000u}) EXPECT_EQ(in().find(f, m * 2), m);
        EXPECT_EQ(in().find(f, 3), 0u);
        EXPECT_EQ(in().find(n, 2), 0u);
        in().add(n, 3, 5001);
        ASSERT_EQ(in().save(), LinksSave::saved);
        std::vector<LinkRecord> back = fx::read_links(fx::read_file(lnk(6)));
        ASSERT_EQ(back.size(), 5001u);
        if (!shuffled) {
            EXPECT_EQ(back[1].msg_number, 5001u);  // merged in by its serial
            EXPECT_TRUE(std::is_sorted(back.begin(), back.end(),
                                       [](const LinkRecord& a, const LinkRecord& b) { return a.serial < b.serial; }));
        }
    }
}

// A file in serial order is searched through a sample of its serials: runs
// of one serial of every length, wherever they start, give what a scan from
// the first record gives (the first record of that origin and serial), and
// serials between, below and above the file's find nothing.
TEST_F(Links, ImporterLookupsInASortedFileAnswerAsAScanWould) {
    g_free_memory = 16u * 1024u * 1024u;
    std::vector<LinkRecord> recs;
    std::uint32_t serial = 10;
    for (std::uint32_t run : {1u, 31u, 32u, 33u, 1u, 64u, 70u, 2u, 97u, 5u}) {
        for (std::uint32_t i = 0; i < run; ++i) {
            LinkRecord r;
            r.origin = {1, 1, static_cast<std::int16_t>(1 + i % 7), 0};  // an origin again every 7
            r.serial = serial;
            r.msg_number = static_cast<std::uint32_t>(recs.size() + 1);
            recs.push_back(r);
        }
        serial += 2;
    }
    Bytes file;
    for (const LinkRecord& r : recs) append(file, link_record(r.origin, r.serial, r.msg_number));
    fx::write_file(lnk(5), file);
    ASSERT_EQ(in().open(5, 1), LinksOpen::opened);
    for (std::uint32_t v = 0; v <= serial + 1; ++v)
        for (std::int16_t node = 1; node <= 8; ++node) {
            const NetAddress o{1, 1, node, 0};
            std::uint32_t want = 0;
            for (const LinkRecord& r : recs)
                if (r.serial == v && r.origin == o) {
                    want = r.msg_number;
                    break;
                }
            EXPECT_EQ(in().find(o, v), want) << "serial " << v << ", node " << node;
        }
    EXPECT_EQ(in().find({1, 1, 1, 0}, 0xFFFFFFFFu), 0u);
    ASSERT_EQ(in().save(), LinksSave::saved);
    EXPECT_EQ(fx::read_file(lnk(5)), file);
}

// With too little memory for a file's records, a file in serial order stays
// on disk: every record is still found (runs of one serial across blocks
// too), and the save merges the file with the new records. A file in any
// other order is refused.
TEST_F(Links, ImporterKeepsABigFileOnDiskWhenMemoryIsShort) {
    const NetAddress f{1, 1, 1, 0}, g{2, 2, 2, 0}, n{5, 5, 5, 0};
    std::vector<LinkRecord> recs;
    for (std::uint32_t m = 1; m <= 3000; ++m) {
        // serials 2, 4, ...; then 600 records of serial 0x1000 (two origins), then on
        const std::uint32_t serial = (m >= 1000 && m < 1600) ? 0x1000 : m * 2 + (m >= 1600 ? 0x1000 : 0);
        LinkRecord r;
        r.origin = (m == 1599) ? g : f;
        r.serial = serial;
        r.msg_number = m;
        recs.push_back(r);
    }
    Bytes file;
    for (const LinkRecord& r : recs) append(file, link_record(r.origin, r.serial, r.msg_number));
    fx::write_file(lnk(5), file);
    g_free_memory = 18 * 400;  // far below the 3,000 records
    ASSERT_EQ(in().open(5, 3), LinksOpen::opened);
    EXPECT_EQ(in().find(f, 2), 1u);
    EXPECT_EQ(in().find(f, 0x1000), 1000u);  // the first of the run
    EXPECT_EQ(in().find(g, 0x1000), 1599u);  // the run's last, blocks further on
    EXPECT_EQ(in().find(f, 1600 * 2 + 0x1000), 1600u);
    EXPECT_EQ(in().find(f, 3000 * 2 + 0x1000), 3000u);
    EXPECT_EQ(in().find(f, 3), 0u);
    EXPECT_EQ(in().find(n, 2), 0u);
    EXPECT_EQ(in().find(f, 0xFFFFFFF0u), 0u);
    in().add(n, 0x1001, 3001);  // among the old ones: the file is merged anew
    in().add(n, 1, 3002);
    ASSERT_EQ(in().save(), LinksSave::saved);
    Bytes want = fx::link_file({{n, 1, 3002}});
    for (const LinkRecord& r : recs) {
        append(want, link_record(r.origin, r.serial, r.msg_number));
        if (r.msg_number == 1599) append(want, link_record(n, 0x1001, 3001));
    }
    EXPECT_EQ(fx::read_file(lnk(5)), want);
    EXPECT_FALSE(temp_left());

    // Behind the last one: appended.
    ASSERT_EQ(in().open(5, 1), LinksOpen::opened);
    EXPECT_EQ(in().find(n, 0x1001), 3001u);
    in().add(n, 0x7FFFFFFF, 3003);
    ASSERT_EQ(in().save(), LinksSave::saved);
    EXPECT_EQ(fx::read_file(lnk(5)), cat({want, link_record(n, 0x7FFFFFFF, 3003)}));

    // Not in serial order: refused, the file untouched.
    Bytes unsorted = fx::link_file({{f, 0x20, 1}, {f, 0x10, 2}});
    for (std::uint32_t m = 3; m <= 1000; ++m) append(unsorted, link_record(f, 0x1000 + m, m));
    fx::write_file(lnk(6), unsorted);
    EXPECT_EQ(in().open(6, 1), LinksOpen::no_memory);
    EXPECT_NE(log_text().find("Out of memory (p.ids):"), std::string::npos);
    EXPECT_EQ(in().save(), LinksSave::saved);
    EXPECT_EQ(fx::read_file(lnk(6)), unsorted);
}

// New records that sort behind the file's last one are appended to it; the
// bytes are those a rewrite gives. A torn record at its end (an append cut
// short) is written over; a file that changed since the load is written anew.
TEST_F(Links, ImporterAppendsWhatSortsBehindTheFile) {
    const NetAddress f{1, 1, 1, 0}, n{5, 5, 5, 0};
    struct Case {
        const char* what;
        Bytes file, after_load;  // after_load: what another program leaves before the save (empty: nothing)
        Bytes want;
    };
    const Bytes two = fx::link_file({{f, 0x10, 1}, {f, 0x20, 2}});
    const Bytes added = fx::link_file({{n, 0x30, 3}, {n, 0x40, 4}});
    const Case cases[] = {
        {"whole file", two, {}, cat({two, added})},
        {"torn last record", cat({two, Bytes(7, 0xAB)}), {}, cat({two, added})},
        {"changed since the load", two, cat({two, link_record(f, 0x25, 9)}), cat({two, added})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fx::write_file(lnk(5), c.file);
        ASSERT_EQ(in().open(5, 2), LinksOpen::opened);
        in().add(n, 0x30, 3);
        in().add(n, 0x40, 4);
        if (!c.after_load.empty()) fx::write_file(lnk(5), c.after_load);
        ASSERT_EQ(in().save(), LinksSave::saved);
        EXPECT_EQ(fx::read_file(lnk(5)), c.want);
        EXPECT_FALSE(temp_left());
    }
}

TEST_F(Links, ImporterSaveThatFailsKeepsTheWindowAndTheOldFile) {
    const NetAddress r1{1, 1, 1, 0}, a{3, 3, 3, 0};
    const Bytes old = link_record(r1, 0x10, 1);
    for (int kind = 0; kind < 2; ++kind) {
        SCOPED_TRACE(kind == 0 ? "temporary file cannot be made" : "disk full");
        fx::write_file(lnk(5), old);
        ASSERT_EQ(in().open(5, 1), LinksOpen::opened);
        in().add(a, 0x30, 2);
        if (kind == 0) {
            fx::ScopedNoMoreFiles limit;
            EXPECT_EQ(in().save(), LinksSave::failed);
        } else {
            fx::ScopedFileSizeLimit limit(0);
            EXPECT_EQ(in().save(), LinksSave::failed);
        }
        EXPECT_EQ(fx::read_file(lnk(5)), old);
        EXPECT_FALSE(temp_left());
        // Still held, and every later switch tries the save first, even one
        // back to the same area (whose next messages must see this one's).
        EXPECT_EQ(in().find(r1, 0x10), 1u);
        if (kind == 0) {
            fx::ScopedNoMoreFiles limit;
            EXPECT_EQ(in().open(5, 1), LinksOpen::not_saved);
        }
        EXPECT_EQ(in().open(5, 1), LinksOpen::opened);
        EXPECT_EQ(fx::read_file(lnk(5)), cat({old, link_record(a, 0x30, 2)}));
        EXPECT_EQ(in().find(a, 0x30), 2u);
        EXPECT_EQ(in().save(), LinksSave::saved);
    }
}

// A big file in serial order stays on disk behind <n>.LIX: the lookups give
// what a loaded window gives, the index is used while the file's length and
// last bytes match it, and the bytes saved are those of a load and merge.
TEST_F(Links, ImporterSearchesABigSortedFileThroughItsIndex) {
    const NetAddress f{1, 1, 1, 0}, g{2, 2, 2, 0}, n{5, 5, 5, 0};
    const std::uint32_t count = static_cast<std::uint32_t>(kLinkIndexMin) + 808;
    // serials 2, 4, ...; a run of 0x5000 over block boundaries (its last of
    // another origin); then 0x5000 + 2m on.
    auto serial_of = [](std::uint32_t m) { return m < 500 ? m * 2 : m < 800 ? 0x5000u : 0x5000u + m * 2; };
    Bytes file;
    for (std::uint32_t m = 1; m <= count; ++m) append(file, link_record(m == 799 ? g : f, serial_of(m), m));
    const std::string lix = dir_ / "5.LIX";
    auto has_index = [&] { return ::access(lix.c_str(), F_OK) == 0; };
    struct Look {
        NetAddress a;
        std::uint32_t serial, want;
    };
    const Look looks[] = {{f, 2, 1},         {f, 0x5000, 500},        {g, 0x5000, 799},
                          {f, 0x5000 + 1600, 800}, {f, 0x5000 + count * 2, count}, {f, 3, 0},
                          {n, 2, 0},         {f, 0xFFFFFFF0u, 0}};
    auto expect_looks = [&] {
        for (const Look& l : looks) EXPECT_EQ(in().find(l.a, l.serial), l.want) << l.serial;
        EXPECT_FALSE(in().read_failed());
    };

    struct Case {
        const char* what;
        std::uint32_t empty_at;  // a record made empty (number 0), 0: none
    };
    for (const Case& c : {Case{"appended", 0}, Case{"an empty record: written anew without it", 300}}) {
        SCOPED_TRACE(c.what);
        Bytes old = file;
        if (c.empty_at) put_le32(old.data() + (c.empty_at - 1) * 18 + 12, 0);
        fx::write_file(lnk(5), old);
        std::remove(lix.c_str());
        for (int round = 0; round < 2; ++round) {  // the index made, then read
            ASSERT_EQ(in().open(5, 2), LinksOpen::opened);
            if (!c.empty_at) expect_looks();
            in().close();
            EXPECT_TRUE(has_index());
        }
        ASSERT_EQ(in().open(5, 2), LinksOpen::opened);
        in().add(n, 0x7FFF0000, count + 1);
        in().add(n, 0x7FFF0001, count + 2);
        ASSERT_EQ(in().save(), LinksSave::saved);
        const Bytes added = fx::link_file({{n, 0x7FFF0000, count + 1}, {n, 0x7FFF0001, count + 2}});
        Bytes want = old;
        if (c.empty_at) want.erase(want.begin() + (c.empty_at - 1) * 18, want.begin() + c.empty_at * 18);
        EXPECT_EQ(fx::read_file(lnk(5)), cat({want, added}));
        EXPECT_EQ(has_index(), !c.empty_at);  // kept up by the append, dropped by a rewrite
        ASSERT_EQ(in().open(5, 1), LinksOpen::opened);
        EXPECT_EQ(in().find(n, 0x7FFF0001), count + 2);
        in().close();
        EXPECT_FALSE(temp_left());
    }

    // The index is trusted while the length and last bytes match: a record
    // changed in the middle (out of order now) is noticed by the lookup that
    // reads its block, which answers nothing; the next open reads the file
    // whole, as any file out of order.
    Bytes changed = cat({file, fx::link_file({{n, 0x7FFF0000, count + 1}, {n, 0x7FFF0001, count + 2}})});
    fx::write_file(lnk(5), changed);
    ASSERT_EQ(in().open(5, 1), LinksOpen::opened);
    in().close();
    put_le32(changed.data() + 768 * 18 + 8, 0x4FFF);  // the first record of block 3
    fx::write_file(lnk(5), changed);
    ASSERT_EQ(in().open(5, 1), LinksOpen::opened);
    EXPECT_EQ(in().find(g, 0x5000), 0u);
    EXPECT_TRUE(in().read_failed());
    EXPECT_NE(log_text().find("5.LIX does not match"), std::string::npos);
    in().close();
    EXPECT_FALSE(has_index());
    ASSERT_EQ(in().open(5, 1), LinksOpen::opened);
    EXPECT_EQ(in().find(g, 0x5000), 799u);
    EXPECT_EQ(in().find(f, 0x4FFF), 769u);
    EXPECT_FALSE(in().read_failed());
    in().close();
    EXPECT_FALSE(has_index());

    // A record among the old ones: merged, the file written anew.
    fx::write_file(lnk(5), file);
    ASSERT_EQ(in().open(5, 1), LinksOpen::opened);
    EXPECT_TRUE(has_index());
    in().add(n, 3, count + 1);
    ASSERT_EQ(in().save(), LinksSave::saved);
    Bytes want = file;
    const Bytes mid = link_record(n, 3, count + 1);
    want.insert(want.begin() + 18, mid.begin(), mid.end());
    EXPECT_EQ(fx::read_file(lnk(5)), want);
    EXPECT_FALSE(has_index());

    // Records behind what the index describes (appended by any program) are
    // read and proven at the open; once they are many, it is written anew.
    for (const std::uint64_t more : {std::uint64_t{300}, kLinkIndexRefresh}) {
        SCOPED_TRACE(more);
        fx::write_file(lnk(5), file);
        ASSERT_EQ(in().open(5, 1), LinksOpen::opened);
        in().close();
        Bytes longer = file;
        for (std::uint32_t i = 0; i < more; ++i) append(longer, link_record(n, 0x70000000 + i, count + 1 + i));
        fx::write_file(lnk(5), longer);
        ASSERT_EQ(in().open(5, 1), LinksOpen::opened);
        const std::uint32_t next_block = 36 * 256 - count;  // the first record of a block of their own
        EXPECT_EQ(in().find(n, 0x70000000 + next_block), count + 1 + next_block);
        EXPECT_EQ(in().find(n, 0x70000000 + static_cast<std::uint32_t>(more) - 1), count + more);
        EXPECT_EQ(in().find(f, 0x5000 + count * 2), count);
        EXPECT_FALSE(in().read_failed());
        in().close();
        LinkFileIndex x;
        ASSERT_TRUE(decode_link_index(fx::read_file(lix), x));
        EXPECT_EQ(x.lnk_bytes, more >= kLinkIndexRefresh ? longer.size() : file.size());
    }
}

TEST_F(Links, ReadOnlyLinkFileIsNotReplaced) {
    const Bytes old = link_record({1, 1, 1, 0}, 0x10, 1);
    fx::write_file(lnk(5), old);
    chmod(lnk(5).c_str(), 0444);
    fx::as_unprivileged(dir_.path(), [&] {
        EXPECT_EQ(in().open(5, 1), LinksOpen::unreadable);  // cannot be opened for the save: refused
        EXPECT_EQ(in().save(), LinksSave::saved);
        EXPECT_EQ(fx::read_file(lnk(5)), old);
    });
    chmod(lnk(5).c_str(), 0644);
}

}  // namespace
