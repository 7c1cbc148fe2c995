// Bundle names, binkd's outbound paths, and the bundle reader on hostile
// archives: entry names with directories, bombs, damaged files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/link.h"
#include "zip_maker.h"

namespace {

// A name passes when it is eight hex digits, a dot, two letters of a weekday and one digit or
// letter, in either case. The accepted names cover the seven weekdays. Each refused name breaks
// one part of the pattern: a stem of seven or nine digits, a g among the hex digits, xx for the
// day, no last character or one that is neither digit nor letter, or text after the extension.
TEST(BundleNames, RecognisedInAnyCaseAndNothingElse) {
    const struct {
        const char* name;
        bool bundle;
    } cases[] = {
        {"00fa0001.su0", true},  {"00FA0001.MO1", true},  {"6b2db5db.tu9", true},  {"0000000a.WEz", true},
        {"abcdef01.th5", true},  {"abcdef01.fra", true},  {"abcdef01.sa0", true},  {"00fa0001.su", false},
        {"00fa001.su0", false},  {"00fa00011.su0", false}, {"00fg0001.su0", false}, {"00fa0001.xx0", false},
        {"00fa0001.su!", false}, {"00fa0001_su0", false}, {"00fa0001.pkt", false}, {"00fa0001.su0.BAD", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_bundle_name(c.name), c.bundle) << c.name;
}

// The stem is the net difference and then the node difference, from minus to, each as 16 bits in
// hex. Nodes 101 and 1 give 100, so 0064; the other way round -100 wraps to ff9c; nets 250 and 251
// give ffff. Weekday 0 is su, and slots 10 to 35 become a to z. Points do not count, so a node and
// its own point give 00000000.
TEST(BundleNames, MadeFromTheNodeDifferenceTheDayAndTheSlot) {
    const struct {
        NetAddress from, to;
        int weekday, slot;
        const char* name;
    } cases[] = {
        {{2, 250, 101, 0}, {2, 250, 1, 0}, 2, 0, "00000064.tu0"},
        {{2, 250, 1, 0}, {2, 250, 101, 0}, 0, 9, "0000ff9c.su9"},
        {{2, 250, 101, 0}, {2, 251, 3, 0}, 6, 10, "ffff0062.saa"},
        {{2, 250, 101, 0}, {2, 250, 101, 1}, 5, 35, "00000000.frz"},
    };
    for (const auto& c : cases) {
        std::string n = bundle_name(c.from, c.to, c.weekday, c.slot);
        EXPECT_EQ(n, c.name);
        // Ties the two functions together: a name that is made must also be recognised.
        EXPECT_TRUE(is_bundle_name(n)) << n;
    }
}

// The extension matches in any case, but something must stand before the dot and nothing may
// follow the extension.
TEST(BundleNames, PacketEntries) {
    for (const char* yes : {"x.pkt", "6A1C0001.PKT", "a.Pkt"}) EXPECT_TRUE(is_packet_entry(yes)) << yes;
    for (const char* no : {".pkt", "pkt", "", "x.pkt.zip", "readme.txt", "x.pk"}) EXPECT_FALSE(is_packet_entry(no)) << no;
}

// Net and node are four hex digits each, so node 101 is 0065, and net -1 is written as ffff. A
// point adds a .pnt directory and its number in eight digits, 300 giving 0000012c. A zone other
// than the default adds its three hex digits to the outbound directory, 291 giving .123; zone 0
// counts as the default. A closing slash on the outbound path makes no difference.
TEST(BsoPaths, ZonesPointsAndTheDefaultZone) {
    const struct {
        const char* outbound;
        int default_zone;
        NetAddress a;
        const char* base;
    } cases[] = {
        {"/var/outb", 2, {2, 250, 1, 0}, "/var/outb/00fa0001"},
        {"/var/outb/", 2, {2, 250, 1, 0}, "/var/outb/00fa0001"},
        {"/var/outb", 2, {2, 250, 101, 1}, "/var/outb/00fa0065.pnt/00000001"},
        {"/var/outb", 2, {2, 65535 - 65536, 10, 300}, "/var/outb/ffff000a.pnt/0000012c"},
        {"/var/outb", 2, {1, 1, 2, 0}, "/var/outb.001/00010002"},
        {"/var/outb", 1, {291, 5, 6, 0}, "/var/outb.123/00050006"},
        {"/var/outb", 2, {0, 250, 1, 0}, "/var/outb/00fa0001"},
    };
    for (const auto& c : cases) EXPECT_EQ(bso_node_base(c.outbound, c.default_zone, c.a), c.base) << c.base;
}

// Every entry of an archive read through: names and bytes, or the first failure.
struct Read {
    bool ok = true;
    std::string error;
    std::vector<std::string> names;  // files only
    std::vector<zipfx::Bytes> data;
    int others = 0;                  // directories, links
};

// Opens the archive, then takes entries until next() returns something other than an entry. On a
// failure, names and data keep the files completed before it.
Read read_all(const zipfx::Bytes& archive, BundleLimits limits = {}) {
    Read r;
    BundleReader br;
    if (!br.open_memory(archive.data(), archive.size(), limits)) {
        r.ok = false;
        r.error = br.error();
        return r;
    }
    std::string name;
    bool is_file = false;
    EntryRead got = EntryRead::end;
    while ((got = br.next(name, is_file)) == EntryRead::entry) {
        // Directories and links are counted without asking for their data; the walk simply goes on
        // to the next entry.
        if (!is_file) {
            ++r.others;
            continue;
        }
        zipfx::Bytes d;
        // The data comes in pieces, so they are appended. The callback returns true each time, so
        // it never asks for a stop itself.
        if (!br.read_data([&](const std::uint8_t* p, std::size_t n) {
                d.insert(d.end(), p, p + n);
                return true;
            })) {
            r.ok = false;
            r.error = br.error();
            return r;
        }
        // Stored only after the whole entry was read, so a partly read file never appears and
        // names and data keep matching indexes.
        r.names.push_back(name);
        r.data.push_back(d);
    }
    // The loop ends alike for the end of the archive and for damage; only damage makes the result
    // a failure.
    if (got == EntryRead::damaged) {
        r.ok = false;
        r.error = br.error();
    }
    return r;
}

TEST(BundleReader, EntryNamesLoseEveryDirectoryPart) {
    const struct {
        const char* entry;
        const char* name;
    } cases[] = {
        {"6a1c0001.pkt", "6a1c0001.pkt"},   {"mail/6a1c0002.pkt", "6a1c0002.pkt"},
        {"../../evil.pkt", "evil.pkt"},     {"/etc/cron.d/x.pkt", "x.pkt"},
        {"C:\\DOS\\y.pkt", "y.pkt"},       {"..\\..\\z.pkt", "z.pkt"},
        {"c:w.pkt", "w.pkt"},
    };
    std::vector<zipfx::Entry> entries;
    // Each file holds its own full path as its text, so the check below shows that a shortened
    // name still comes with the right data.
    for (const auto& c : cases) entries.push_back({c.entry, zipfx::bytes_of(c.entry)});
    entries.push_back({"dir/", {}, AE_IFDIR});
    entries.push_back({"link.pkt", {}, AE_IFLNK, "/etc/passwd"});
    Read r = read_all(zipfx::zip(entries));
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.names.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(r.names[i], cases[i].name);
        EXPECT_EQ(r.data[i], zipfx::bytes_of(cases[i].entry)) << cases[i].entry;
    }
    // The directory and the symbolic link are no files to unpack.
    EXPECT_EQ(r.others, 2);
}

TEST(BundleReader, BombsStopAtTheLimits) {
    const zipfx::Bytes zeros(4u << 20, 0);
    const zipfx::Bytes bomb = zipfx::zip({{"big.pkt", zeros}});
    // 4 MiB packed into less than 64 KiB means a ratio above 64.
    ASSERT_LT(bomb.size(), 64u * 1024);
    // Each entry is 2 MiB, below the 3 MiB limit used for it, and only their 4 MiB sum goes over.
    // A limit counted afresh for each entry would let this archive through.
    const zipfx::Bytes spread = zipfx::zip({{"a.pkt", zipfx::Bytes(zeros.begin(), zeros.begin() + (2u << 20))},
                                            {"b.pkt", zipfx::Bytes(zeros.begin(), zeros.begin() + (2u << 20))}});
    // Each failing case sets the other limit out of reach, and the fragment of the error text
    // shows which one stopped the read.
    const struct {
        const char* what;
        const zipfx::Bytes* archive;
        BundleLimits limits;
        const char* error;  // nullptr: reads whole
    } cases[] = {
        {"size limit", &bomb, {1u << 20, 1000000}, "MiB"},
        {"ratio limit", &bomb, {1ull << 30, 200}, "times its size"},
        {"size limit over all entries", &spread, {3u << 20, 1000000}, "MiB"},
        {"within both limits", &bomb, {8u << 20, 1000000}, nullptr},
    };
    for (const auto& c : cases) {
        Read r = read_all(*c.archive, c.limits);
        if (c.error) {
            EXPECT_FALSE(r.ok) << c.what;
            EXPECT_NE(r.error.find(c.error), std::string::npos) << c.what << ": " << r.error;
        } else {
            EXPECT_TRUE(r.ok) << c.what << ": " << r.error;
            ASSERT_EQ(r.data.size(), 1u);
            EXPECT_EQ(r.data[0].size(), zeros.size());
        }
    }
}

TEST(BundleReader, DamagedArchivesAreRefusedNeverMisread) {
    zipfx::Bytes text;
    for (int i = 0; i < 2000; ++i) {
        std::string line = "line " + std::to_string(i) + " of a packet that compresses\r";
        text.insert(text.end(), line.begin(), line.end());
    }
    const zipfx::Bytes good = zipfx::zip({{"6a1c0001.pkt", text}});
    // The undamaged archive must read well first, or the refusals below would prove nothing.
    ASSERT_TRUE(read_all(good).ok);

    zipfx::Bytes flipped = good;
    flipped[flipped.size() / 2] ^= 0x55;  // inside the deflated data
    zipfx::Bytes cut(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
    // 30 bytes are the fixed part of a ZIP local file header, so the archive ends before the
    // entry's name.
    zipfx::Bytes header_only(good.begin(), good.begin() + 30);
    zipfx::Bytes garbage(1000, 0xAB);
    // These four bytes are the signature of a ZIP local file header, so the data starts like an
    // archive and fails only further in.
    garbage[0] = 'P';
    garbage[1] = 'K';
    garbage[2] = 3;
    garbage[3] = 4;
    const struct {
        const char* what;
        const zipfx::Bytes* archive;
    } cases[] = {{"a flipped byte", &flipped}, {"cut in half", &cut}, {"a header alone", &header_only},
                 {"a ZIP signature and garbage", &garbage}};
    for (const auto& c : cases) {
        Read r = read_all(*c.archive);
        // Either refused, or whatever was read is not passed on as whole.
        EXPECT_FALSE(r.ok && !r.data.empty() && r.data[0] != text) << c.what;
        // The check above catches wrong bytes reported as good; this one catches damage that went
        // unnoticed because the text still came out right.
        EXPECT_FALSE(r.ok && r.data.size() == 1 && r.data[0] == text) << c.what << " read as if whole";
    }
}

}  // namespace
