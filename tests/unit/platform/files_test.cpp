// DOS-shaped names on the host: drives, separators, case, created spellings,
// error kinds, stream modes, directory search, replace and exclusive link.
#include "platform/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture/scoped.h"
#include "fixture/unprivileged.h"
#include "kit/util.h"

namespace {

using platform::FileError;

using fx::ScopedCwd;
using fx::ScopedEnv;

// Reads from the current position up to the end and leaves the stream open for the caller to
// close. A read error ends the loop just like the end of the file, so it shows only as missing
// text.
std::string read_all(std::FILE* f) {
    std::string s;
    char buf[256];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    return s;
}

// A board laid out in mixed case, as a sysop's Linux disk may have it.
class Board : public ::testing::Test {
protected:
    // Needs a case-sensitive file system: Dup.txt and DUP.TXT, or Msg and MSG, would otherwise be
    // one entry. The contents differ so that a test can tell which file it reached.
    void SetUp() override {
        fx::make_dirs(tmp / "Bbs/Msg");
        fx::make_dirs(tmp / "Bbs/In");
        fx::write_text(tmp / "Bbs/Msg/12.mes", "mes");
        fx::write_text(tmp / "Bbs/Msg/LOG.TXT", "log");
        fx::write_text(tmp / "Bbs/Msg/Dup.txt", "mixed");
        fx::write_text(tmp / "Bbs/Msg/DUP.TXT", "upper");
        // A file named like a directory beside it must not hide the directory.
        fx::write_text(tmp / "Bbs/MSG", "not a directory");
    }
    // Must stay the first member: drive takes its path while the fixture is being built, and
    // members are built in the order they are declared.
    fx::TempDir tmp;
    ScopedEnv drive{"VELTO_DRIVE_C", tmp.path().c_str()};
    // Without a value D: is an unmapped drive, which the tests below expect to fail as
    // path_not_found whatever the environment of the test run holds.
    ScopedEnv no_d{"VELTO_DRIVE_D", nullptr};
    // Keeps the default, new names created as spelled, until a test sets the variable itself.
    ScopedEnv no_lower{"VELTO_CREATE_CASE", nullptr};
};

TEST_F(Board, NamesMapOntoTheDiskWhateverTheirCaseAndSeparators) {
    const std::string root = tmp.path();
    // host is compared only when err is none; the failing rows leave it empty. Byte order decides
    // for dup.txt, which matches neither spelling exactly: U (55 hex) sorts before u (75 hex), so
    // DUP.TXT is taken over Dup.txt. A drive without a separator, as in C:BBS, starts at the
    // mapped root.
    struct Case {
        std::string dos;
        std::string host;
        FileError err;
    } cases[] = {
        {"C:\\BBS\\MSG\\12.MES", root + "/Bbs/Msg/12.mes", FileError::none},
        {"c:/bbs/msg/12.mes", root + "/Bbs/Msg/12.mes", FileError::none},
        {"C:\\\\BBS\\/MSG\\12.MES", root + "/Bbs/Msg/12.mes", FileError::none},
        {"C:BBS\\MSG\\LOG.TXT", root + "/Bbs/Msg/LOG.TXT", FileError::none},
        {"C:\\BBS\\MSG\\log.txt", root + "/Bbs/Msg/LOG.TXT", FileError::none},
        // The exact spelling wins; otherwise the first spelling in byte order.
        {"C:\\BBS\\MSG\\Dup.txt", root + "/Bbs/Msg/Dup.txt", FileError::none},
        {"C:\\BBS\\MSG\\DUP.TXT", root + "/Bbs/Msg/DUP.TXT", FileError::none},
        {"C:\\BBS\\MSG\\dup.txt", root + "/Bbs/Msg/DUP.TXT", FileError::none},
        // A missing last component keeps its spelling.
        {"C:\\BBS\\MSG\\NEW.PKT", root + "/Bbs/Msg/NEW.PKT", FileError::none},
        {"C:\\BBS\\MSG\\", root + "/Bbs/Msg/", FileError::none},
        {"C:", root, FileError::none},
        {"C:\\", root, FileError::none},
        {root + "/BBS/MSG/12.MES", root + "/Bbs/Msg/12.mes", FileError::none},
        {root + "\\bbs\\msg\\12.mes", root + "/Bbs/Msg/12.mes", FileError::none},
        {"C:\\NOPE\\X.PKT", "", FileError::path_not_found},
        {"C:\\BBS\\NOPE\\", "", FileError::path_not_found},
        {"C:\\BBS\\MSG\\12.MES\\X", "", FileError::path_not_found},
        {"D:\\BBS\\X.PKT", "", FileError::path_not_found},
    };
    for (const auto& c : cases) {
        // Starts at a value no row expects, so a call that leaves err untouched fails the test.
        FileError err = FileError::other;
        // false asks for a plain lookup; with true a new last component would follow
        // VELTO_CREATE_CASE.
        std::string got = platform::host_path(c.dos, false, &err);
        EXPECT_EQ(err, c.err) << c.dos;
        if (c.err == FileError::none) {
            EXPECT_EQ(got, c.host) << c.dos;
        }
    }
}

TEST_F(Board, AnEarlierLookupNeverHidesWhatIsOnDiskNow) {
    const std::string msg = tmp / "Bbs/Msg";
    EXPECT_EQ(platform::host_path("C:\\BBS\\MSG\\12.MES", false), msg + "/12.mes");
    // Renamed behind the platform layer's back, so a remembered 12.mes would now name a file that
    // is gone.
    ASSERT_EQ(::rename((msg + "/12.mes").c_str(), (msg + "/12.Mes").c_str()), 0);
    EXPECT_EQ(platform::host_path("C:\\BBS\\MSG\\12.MES", false), msg + "/12.Mes");
    fx::write_text(msg + "/12.MES", "exact");
    // Both 12.Mes and 12.MES exist here, and the exact spelling must win over the one found a
    // moment ago.
    EXPECT_EQ(platform::host_path("C:\\BBS\\MSG\\12.MES", false), msg + "/12.MES");
    ::unlink((msg + "/12.MES").c_str());
    ::unlink((msg + "/12.Mes").c_str());
    // With both files gone the name comes back as this call spells it; a missing last component is
    // no error for host_path, but it is for open_file below.
    EXPECT_EQ(platform::host_path("C:\\bbs\\msg\\12.mes", false), msg + "/12.mes");
    FileError err = FileError::none;
    EXPECT_EQ(platform::open_file("C:\\BBS\\MSG\\12.MES", "rb", &err), nullptr);
    EXPECT_EQ(err, FileError::not_found);
}

TEST_F(Board, RelativeNamesStartAtTheCurrentDirectory) {
    ScopedCwd cwd(tmp / "Bbs");
    FileError err = FileError::other;
    // A relative name gives a relative host path, with only the case corrected.
    EXPECT_EQ(platform::host_path("MSG\\12.MES", false, &err), "Msg/12.mes");
    EXPECT_EQ(err, FileError::none);
    // The ".." is passed through, and the lookup of BBS goes on in the parent directory.
    EXPECT_EQ(platform::host_path("..\\BBS\\MSG\\LOG.TXT", false, &err), "../Bbs/Msg/LOG.TXT");
    std::FILE* f = platform::open_file("msg\\12.MES", "rb", &err);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_all(f), "mes");
    std::fclose(f);
}

TEST_F(Board, ADriveLetterMapsThroughEitherCaseOfItsVariable) {
    // Takes the upper-case variable out of play, so that only the lower-case one can supply the
    // drive.
    ScopedEnv lower_only("VELTO_DRIVE_E", nullptr);
    ScopedEnv e("VELTO_DRIVE_e", (tmp / "Bbs").c_str());
    FileError err = FileError::other;
    EXPECT_EQ(platform::host_path("e:\\msg\\12.mes", false, &err), tmp / "Bbs/Msg/12.mes");
    EXPECT_EQ(err, FileError::none);
}

TEST_F(Board, CreatedFilesAreNamedAsSpelledOrInLowerCaseWhenAsked) {
    FileError err = FileError::other;
    std::FILE* f = platform::open_file("C:\\BBS\\MSG\\NEW.PKT", "wb", &err);
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_TRUE(fx::file_exists(tmp / "Bbs/Msg/NEW.PKT"));

    // From here to the end of the test new names are created in lower case; NEW.PKT above was made
    // before that and must keep its spelling.
    ScopedEnv lower("VELTO_CREATE_CASE", "lower");
    f = platform::open_file("C:\\BBS\\IN\\00000001.MSG", "wb", &err);
    ASSERT_NE(f, nullptr);
    std::fputs("netmail", f);
    std::fclose(f);
    // Append mode creates a missing file too, so its new name is lowered as well.
    f = platform::open_file("C:\\BBS\\IN\\LOG.TXT", "at", &err);
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    // An existing file keeps its name: no second spelling appears.
    f = platform::open_file("C:\\BBS\\MSG\\NEW.PKT", "wb", &err);
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    // The whole listing is compared, so a stray upper-case twin of either file would show.
    EXPECT_EQ(fx::list_dir(tmp / "Bbs/In"), (std::vector<std::string>{"00000001.msg", "log.txt"}));
    EXPECT_TRUE(fx::file_exists(tmp / "Bbs/Msg/NEW.PKT"));
    EXPECT_FALSE(fx::file_exists(tmp / "Bbs/Msg/new.pkt"));

    // Found again under the programs' spelling.
    f = platform::open_file("C:\\BBS\\IN\\00000001.MSG", "rb", &err);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_all(f), "netmail");
    std::fclose(f);
    auto found = platform::find_files("C:\\BBS\\IN\\*.MSG");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].name, "00000001.msg");

    // Targets of a rename or a link that do not exist yet are lowered too.
    fx::write_text(tmp / "Bbs/In/A.TMP", "a");
    fx::write_text(tmp / "Bbs/In/B.TMP", "b");
    EXPECT_TRUE(platform::replace_file("C:\\BBS\\IN\\A.TMP", "C:\\BBS\\IN\\12.LNK"));
    // Starts as true, so that the call itself has to clear it.
    bool taken = true;
    EXPECT_TRUE(platform::link_exclusive("C:\\BBS\\IN\\B.TMP", "C:\\BBS\\IN\\2.MSG", &taken));
    EXPECT_FALSE(taken);
    // A.TMP and B.TMP are gone: a successful exclusive link removes its source, as a replace does.
    EXPECT_EQ(fx::list_dir(tmp / "Bbs/In"),
              (std::vector<std::string>{"00000001.msg", "12.lnk", "2.msg", "log.txt"}));
    // Only the last component is created; existing directories are not renamed.
    EXPECT_EQ(platform::host_path("C:\\BBS\\IN\\X.PKT", true, &err), tmp / "Bbs/In/x.pkt");
}

TEST_F(Board, OpenFailuresAreToldApart) {
    ::chmod((tmp / "Bbs/Msg/LOG.TXT").c_str(), 0444);
    // The rows separate a missing file (not_found) from a missing directory, an unmapped drive or
    // a file used as a directory (path_not_found). A directory opened as a file is access_denied,
    // and a mode string that is not understood is other, even though the file exists.
    struct Case {
        const char* dos;
        const char* mode;
        FileError err;
    } cases[] = {
        {"C:\\BBS\\MSG\\MISSING.MES", "rb", FileError::not_found},
        {"C:\\BBS\\MSG\\MISSING.MES", "rb+", FileError::not_found},
        {"C:\\BBS\\NOPE\\MISSING.MES", "rb", FileError::path_not_found},
        {"C:\\BBS\\NOPE\\OUT.PKT", "wb", FileError::path_not_found},
        {"C:\\BBS\\MSG\\12.MES\\X", "rb", FileError::path_not_found},
        {"D:\\X.PKT", "rb", FileError::path_not_found},
        {"", "rb", FileError::not_found},
        {"C:\\BBS\\IN", "rb", FileError::access_denied},
        {"C:\\bbs\\in", "wb", FileError::access_denied},
        {"C:\\BBS\\MSG\\", "rb", FileError::access_denied},
        {"C:\\BBS\\MSG\\12.MES", "q", FileError::other},
        {"C:\\BBS\\MSG\\12.MES", "rw", FileError::other},
    };
    for (const auto& c : cases) {
        FileError err = FileError::none;
        std::FILE* f = platform::open_file(c.dos, c.mode, &err);
        EXPECT_EQ(f, nullptr) << c.dos << " " << c.mode;
        // EXPECT goes on after a failure, so a stream that was opened against expectation is
        // closed here.
        if (f != nullptr) std::fclose(f);
        EXPECT_EQ(err, c.err) << c.dos << " " << c.mode;
    }
    // The failed "wb" must not have created the missing directory on its way.
    EXPECT_FALSE(fx::file_exists(tmp / "Bbs/NOPE"));

    // The flag asks for write access; LOG.TXT, made read-only above, passes when only reading is
    // asked.
    EXPECT_EQ(platform::check_access("C:\\BBS\\MSG\\12.MES", true), FileError::none);
    EXPECT_EQ(platform::check_access("C:\\BBS\\MSG\\LOG.TXT", false), FileError::none);
    EXPECT_EQ(platform::check_access("C:\\BBS\\MSG\\MISSING", false), FileError::not_found);
    EXPECT_EQ(platform::check_access("C:\\NOPE\\MISSING", true), FileError::path_not_found);
    EXPECT_EQ(platform::check_access("D:\\MISSING", false), FileError::path_not_found);
    // Root may write anything: the refusals are seen as another user.
    fx::as_unprivileged(tmp.path(), [] {
        EXPECT_EQ(platform::check_access("C:\\BBS\\MSG\\LOG.TXT", true), FileError::access_denied);
        FileError err = FileError::none;
        // Appending needs write access, so the read-only file is refused at the open and not at
        // the first write.
        EXPECT_EQ(platform::open_file("C:\\BBS\\MSG\\LOG.TXT", "ab", &err), nullptr);
        EXPECT_EQ(err, FileError::access_denied);
    });
}

TEST_F(Board, StreamModesReadWriteAppendAndTruncate) {
    const std::string host = tmp / "Bbs/Msg/12.mes";
    FileError err = FileError::other;
    std::FILE* f = platform::open_file("C:\\BBS\\MSG\\12.MES", "at", &err);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(err, FileError::none);
    std::fputs("+1", f);
    std::fclose(f);
    EXPECT_EQ(fx::read_text(host), "mes+1");

    // "rb+" starts at offset 0 and does not truncate: M overwrites the first byte of "mes+1", and
    // after the seek the "!" lands at the end.
    f = platform::open_file("C:\\BBS\\MSG\\12.MES", "rb+", &err);
    ASSERT_NE(f, nullptr);
    std::fputc('M', f);
    std::fseek(f, 0, SEEK_END);
    std::fputs("!", f);
    std::fclose(f);
    EXPECT_EQ(fx::read_text(host), "Mes+1!");

    f = platform::open_file("C:\\BBS\\MSG\\12.MES", "wb+", &err);
    ASSERT_NE(f, nullptr);
    std::fputs("new", f);
    // C requires a reposition between writing and reading on one stream; the rewind does that and
    // returns to the first byte.
    std::rewind(f);
    EXPECT_EQ(read_all(f), "new");
    std::fclose(f);
    EXPECT_EQ(fx::read_text(host), "new");
}

// "x" creates only: a name that is there, in any case, is never opened
// (and so never truncated), which temporaries and new boards rely on.
TEST_F(Board, ExclusiveCreateRefusesANameThatIsThere) {
    // The x is accepted after the b, without it, or after the plus.
    for (const char* mode : {"wx", "wbx", "wb+x"}) {
        SCOPED_TRACE(mode);
        FileError err = FileError::none;
        // Cleared so that the EEXIST checked below can only come from this open.
        errno = 0;
        // The disk holds 12.mes, so to the host 12.MES would be a new name. The refusal therefore
        // depends on the case-blind lookup coming before the create.
        std::FILE* f = platform::open_file("C:\\BBS\\MSG\\12.MES", mode, &err);
        EXPECT_EQ(f, nullptr);
        if (f != nullptr) std::fclose(f);
        EXPECT_EQ(errno, EEXIST);
        EXPECT_EQ(fx::read_text(tmp / "Bbs/Msg/12.mes"), "mes");

        f = platform::open_file("C:\\BBS\\MSG\\NEW.MES", mode, &err);
        ASSERT_NE(f, nullptr);
        std::fclose(f);
        EXPECT_TRUE(fx::file_exists(tmp / "Bbs/Msg/NEW.MES"));
        // Leaves the name free for the next mode, whose own create would otherwise be refused.
        ASSERT_EQ(std::remove((tmp / "Bbs/Msg/NEW.MES").c_str()), 0);
    }
    FileError err = FileError::none;
    // x is not accepted with a: the mode itself is refused, so the error is other, not that of a
    // taken name.
    EXPECT_EQ(platform::open_file("C:\\BBS\\MSG\\12.MES", "ax", &err), nullptr);
    EXPECT_EQ(err, FileError::other);
}

TEST_F(Board, ManyStreamsAtOnceKeepTheirOwnBytes) {
    // Streams come and go while others stay open; none may see another's data.
    std::vector<std::FILE*> open;
    for (int i = 0; i < 40; ++i) {
        std::string name = "C:\\BBS\\IN\\F" + std::to_string(i) + ".DAT";
        FileError err = FileError::other;
        std::FILE* f = platform::open_file(name, "wb", &err);
        ASSERT_NE(f, nullptr) << name;
        open.push_back(f);
        // At i = 2 the list is F0, F1, F2 and F1 is closed; at i = 5 it is F4. The list has at
        // least three entries here, so F0 at its front is never the one closed.
        if (i % 3 == 2) {  // close one in the middle now and then
            std::fclose(open[open.size() - 2]);
            // Taken off the list at once, or the loops below would write to and close a stream
            // that is already closed.
            open.erase(open.end() - 2);
        }
        // Every open stream gets the number of this round, so each file records the rounds it was
        // open. F0 collects 0 to 39, F39 only its own, and F1 just "1;" since it is closed in
        // round 2 before the write.
        for (std::FILE* g : open) std::fprintf(g, "%d;", i);
    }
    for (std::FILE* g : open) std::fclose(g);
    // Read only after all streams are closed, when their buffered text has reached the files.
    std::string f39 = fx::read_text(tmp / "Bbs/In/F39.DAT");
    EXPECT_EQ(f39, "39;");
    std::string f0 = fx::read_text(tmp / "Bbs/In/F0.DAT");
    std::string want;
    for (int i = 0; i < 40; ++i) want += std::to_string(i) + ";";
    EXPECT_EQ(f0, want);
    std::string f1 = fx::read_text(tmp / "Bbs/In/F1.DAT");
    EXPECT_EQ(f1, "1;");
}

TEST_F(Board, RemoveReplaceAndExclusiveLinkUseTheNamesOnDisk) {
    EXPECT_TRUE(platform::remove_file("C:\\BBS\\MSG\\LOG.TXT"));
    EXPECT_FALSE(fx::file_exists(tmp / "Bbs/Msg/LOG.TXT"));
    EXPECT_FALSE(platform::remove_file("C:\\BBS\\MSG\\LOG.TXT"));
    // A directory is not removed by remove_file, even an empty one.
    EXPECT_FALSE(platform::remove_file("C:\\BBS\\IN"));

    // Replacing an existing target replaces the file as it is spelled on disk.
    fx::write_text(tmp / "Bbs/Msg/12.lnk", "old");
    fx::write_text(tmp / "Bbs/Msg/T1.TMP", "fresh");
    EXPECT_TRUE(platform::replace_file("C:\\BBS\\MSG\\T1.TMP", "C:\\BBS\\MSG\\12.LNK"));
    EXPECT_EQ(fx::read_text(tmp / "Bbs/Msg/12.lnk"), "fresh");
    EXPECT_FALSE(fx::file_exists(tmp / "Bbs/Msg/12.LNK"));
    EXPECT_FALSE(fx::file_exists(tmp / "Bbs/Msg/T1.TMP"));
    // The first replace moved T1.TMP away, so the same call now fails for want of a source.
    EXPECT_FALSE(platform::replace_file("C:\\BBS\\MSG\\T1.TMP", "C:\\BBS\\MSG\\12.LNK"));

    // An exclusive link never overwrites, whatever the case of the taken name.
    fx::write_text(tmp / "Bbs/Msg/T2.TMP", "second");
    // Starts as false, so the refusal has to set it; the successful link further down must clear
    // it again.
    bool taken = false;
    EXPECT_FALSE(platform::link_exclusive("C:\\BBS\\MSG\\T2.TMP", "C:\\BBS\\MSG\\12.LNK", &taken));
    EXPECT_TRUE(taken);
    EXPECT_EQ(fx::read_text(tmp / "Bbs/Msg/12.lnk"), "fresh");
    // After a refusal the source is still there, and the caller can try another name with it.
    EXPECT_EQ(fx::read_text(tmp / "Bbs/Msg/T2.TMP"), "second");
    EXPECT_TRUE(platform::link_exclusive("C:\\BBS\\MSG\\T2.TMP", "C:\\BBS\\MSG\\3.MSG", &taken));
    EXPECT_FALSE(taken);
    EXPECT_EQ(fx::read_text(tmp / "Bbs/Msg/3.MSG"), "second");
    EXPECT_FALSE(fx::file_exists(tmp / "Bbs/Msg/T2.TMP"));
    // A missing source is a failure, not a taken name.
    EXPECT_FALSE(platform::link_exclusive("C:\\BBS\\MSG\\T9.TMP", "C:\\BBS\\MSG\\4.MSG", &taken));
    EXPECT_FALSE(taken);

    FileError err = FileError::other;
    std::FILE* f = platform::open_file("C:\\BBS\\MSG\\3.MSG", "ab", &err);
    ASSERT_NE(f, nullptr);
    std::fputs("+", f);
    EXPECT_TRUE(platform::flush_to_disk(f));
    // Read while the stream is still open: the flush, not the close, has to bring the "+" to the
    // file.
    EXPECT_EQ(fx::read_text(tmp / "Bbs/Msg/3.MSG"), "second+");
    std::fclose(f);
}

TEST(FindFiles, PatternsMatchRegularFilesIgnoringCaseInNameOrder) {
    fx::TempDir tmp;
    // A directory whose name fits *.PKT; it must not appear in any result.
    fx::make_dirs(tmp / "In/Dir.pkt");
    fx::write_text(tmp / "In/A.PKT", "12345");
    fx::write_text(tmp / "In/b.pkt", "1");
    fx::write_text(tmp / "In/C.Pkt", "");
    fx::write_text(tmp / "In/abcabd.x", "");
    fx::write_text(tmp / "In/readme.txt", "");
    fx::write_text(tmp / "In/AB.PKTX", "");
    fx::write_text(tmp / "In/..\\B.PKT", "");  // a backslash in a name is never found
    ASSERT_EQ(::symlink("A.PKT", (tmp / "In/link.pkt").c_str()), 0);
    // A link to nothing has no regular file behind it, so the patterns skip it.
    ASSERT_EQ(::symlink("nowhere", (tmp / "In/gone.pkt").c_str()), 0);
    // C: is the directory itself and D: its parent, so the D: patterns must also find In by a
    // spelling of another case.
    ScopedEnv drive("VELTO_DRIVE_C", (tmp / "In").c_str());
    ScopedEnv drive_d("VELTO_DRIVE_D", tmp.path().c_str());
    ScopedCwd cwd(tmp / "In");

    using Names = std::vector<std::string>;
    // Names are expected in byte order, upper case before lower: A, C, b. *AB?.X needs a star that
    // tries again: in abcabd.x the first "ab" is followed by "ca" where "?." is wanted, and only
    // the second one fits.
    struct Case {
        std::string pattern;
        Names names;
    } cases[] = {
        {"*.PKT", {"A.PKT", "C.Pkt", "b.pkt", "link.pkt"}},
        {"*.pkt", {"A.PKT", "C.Pkt", "b.pkt", "link.pkt"}},
        {"?.PKT", {"A.PKT", "C.Pkt", "b.pkt"}},
        {"B.PKT", {"b.pkt"}},
        {"*AB?.X", {"abcabd.x"}},
        {"*.PKT*", {"A.PKT", "AB.PKTX", "C.Pkt", "b.pkt", "link.pkt"}},
        {"*", {"A.PKT", "AB.PKTX", "C.Pkt", "abcabd.x", "b.pkt", "link.pkt", "readme.txt"}},
        {"C:*.PKT", {"A.PKT", "C.Pkt", "b.pkt", "link.pkt"}},
        {"c:\\?.pkt", {"A.PKT", "C.Pkt", "b.pkt"}},
        {"D:\\in\\*.PKT", {"A.PKT", "C.Pkt", "b.pkt", "link.pkt"}},
        {"D:/IN/B*", {"b.pkt"}},
        {tmp / "IN/A.*", {"A.PKT"}},
        {"*.ZZZ", {}},
        {"D:\\NOPE\\*.PKT", {}},
        {"E:\\*.PKT", {}},
        {"D:\\IN\\", {}},
    };
    for (const auto& c : cases) {
        Names got;
        for (const auto& f : platform::find_files(c.pattern)) got.push_back(f.name);
        EXPECT_EQ(got, c.names) << c.pattern;
    }
    auto found = platform::find_files("C:\\*.pkt");
    ASSERT_EQ(found.size(), 4u);
    // The order is A.PKT, C.Pkt, b.pkt, link.pkt, so indexes 0, 2 and 3 have 5, 1 and 5 bytes.
    EXPECT_EQ(found[0].size, 5u);
    EXPECT_EQ(found[2].size, 1u);
    EXPECT_EQ(found[3].size, 5u);  // a link counts with its target's size
    for (std::size_t i = 0; i < found.size(); ++i) EXPECT_EQ(found[i].symlink, i == 3) << found[i].name;
    // "n" opens the file itself, never what a link points at.
    FileError err = FileError::none;
    std::FILE* f = platform::open_file("C:\\LINK.PKT", "rbn", &err);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(err, FileError::path_not_found);
    // A regular file opens as usual under "n".
    f = platform::open_file("C:\\A.PKT", "rbn", &err);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_all(f), "12345");
    std::fclose(f);

    EXPECT_TRUE(platform::file_exists("C:\\a.pkt"));
    // file_exists follows a link to a regular file, but a directory, a dangling link and a missing
    // name all count as absent.
    EXPECT_TRUE(platform::file_exists("C:\\LINK.PKT"));
    EXPECT_FALSE(platform::file_exists("C:\\DIR.PKT"));
    EXPECT_FALSE(platform::file_exists("C:\\GONE.PKT"));
    EXPECT_FALSE(platform::file_exists("C:\\Z.PKT"));
}

TEST(FindFiles, SizeOfAHugeFileIsCapped) {
    fx::TempDir tmp;
    int fd = ::open((tmp / "BIG.PKT").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // Sets the length without writing data, so the file takes hardly any space where sparse files
    // are supported. The LL keeps the product out of int, where 5 GiB would overflow.
    bool sparse = ::ftruncate(fd, 5LL * 1024 * 1024 * 1024) == 0;
    ::close(fd);
    if (!sparse) GTEST_SKIP() << "no sparse 5 GiB file on this file system";
    fx::write_text(tmp / "SMALL.PKT", "xy");
    auto found = platform::find_files(tmp / "*.PKT");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].name, "BIG.PKT");
    // 5 GiB is more than 32 bits can hold. Plain truncation would report 1 GiB (0x40000000), so
    // the largest value stands for anything bigger.
    EXPECT_EQ(found[0].size, 0xFFFFFFFFu);
    EXPECT_EQ(found[1].size, 2u);
}

}  // namespace
