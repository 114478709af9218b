/*
 * Tests the file, process and UTF-8 helpers against real paths under /tmp and real child
 * processes: bounded reads, atomic replacement and the sweep of its leftovers, writes to existing
 * value files, argument-vector process runs, and the UTF-8 reader with the text checks and the log
 * form that rest on it.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/file_util.h"
#include "common/log_text.h"
#include "common/process_util.h"
#include "common/utf8.h"
#include "support/camtest.h"

namespace {

using pnocamera::readSmallFile;
using pnocamera::replaceFileAtomically;

TEST(FileUtil, ReadsSmallFilesAndRefusesLargeOnes) {
    camtest::writeFile("/tmp/small", "42\n");
    std::string out = "old";
    EXPECT_TRUE(readSmallFile("/tmp/small", out));
    EXPECT_EQ(out, "42\n");
    out = "old";
    // With a bound of 2 the 3-byte file is refused, and out keeps its old contents rather than a
    // partial read.
    EXPECT_FALSE(readSmallFile("/tmp/small", out, 2));
    EXPECT_EQ(out, "old");
    EXPECT_FALSE(readSmallFile("/tmp/none", out));
}

TEST(FileUtil, AtomicReplaceLeavesNoTemporaryAndKeepsOldOnFailure) {
    mkdir("/tmp/atomic", 0755);
    camtest::writeFile("/tmp/atomic/f", "old");
    EXPECT_TRUE(replaceFileAtomically("/tmp/atomic/f", std::string("new")));
    EXPECT_EQ(camtest::readFile("/tmp/atomic/f"), "new");
    // A writer that reports failure after partial output fails the whole replace, and the file
    // keeps its previous contents.
    EXPECT_FALSE(replaceFileAtomically("/tmp/atomic/f", [](FILE* fp) {
        fputs("partial", fp);
        return false;
    }));
    EXPECT_EQ(camtest::readFile("/tmp/atomic/f"), "new");
    // Only f is left, so both the failed and the successful rewrite removed their temporary.
    EXPECT_EQ(system("test $(ls /tmp/atomic | wc -l) -eq 1"), 0) << "temporary files left behind";
}

// The sweep after a kill takes the rewrite's own temporary names only.
TEST(FileUtil, RewriteLeftoversAreTheRewritesOwnNamesOnly) {
    mkdir("/tmp/sweep", 0755);
    camtest::writeFile("/tmp/sweep/f", "old");
    std::string temporary;
    // The writer runs while the temporary exists, so the one directory entry other than f and the
    // dot entries is its name.
    EXPECT_TRUE(replaceFileAtomically("/tmp/sweep/f", [&](FILE* fp) {
        std::unique_ptr<DIR, int (*)(DIR*)> d(opendir("/tmp/sweep"), closedir);
        while (const dirent* e = d ? readdir(d.get()) : nullptr) {
            if (e->d_name[0] != '.' && std::string(e->d_name) != "f") temporary = e->d_name;
        }
        return fputs("new", fp) >= 0;
    }));
    // The temporary is named f.rewrite- plus six characters, and the kept names below are built
    // around that form.
    ASSERT_EQ(temporary.size(), std::string("f.rewrite-").size() + 6) << temporary;
    EXPECT_EQ(temporary.compare(0, 10, "f.rewrite-"), 0) << temporary;

    // Recreates the temporary as a rewrite killed before its rename would leave it.
    camtest::writeFile("/tmp/sweep/" + temporary, "partial");
    // These near misses must survive: other suffixes, five or seven characters, a dash among the
    // six, another base name and a capital R.
    const char* kept[] = {"f.backup",          "f.golden",         "f.abc123",         "f.rewrite-Ab12C",
                          "f.rewrite-Ab12Cd7", "f.rewrite-Ab-2Cd", "g.rewrite-Ab12Cd", "f.Rewrite-Ab12Cd"};
    for (const char* k : kept) camtest::writeFile(std::string("/tmp/sweep/") + k, k);
    // A directory and a symlink whose names do fit the pattern must stay too, because only regular
    // files are taken.
    ASSERT_EQ(mkdir("/tmp/sweep/f.rewrite-Dir123", 0755), 0);
    ASSERT_EQ(symlink("/tmp/sweep/f.backup", "/tmp/sweep/f.rewrite-Lnk123"), 0);
    EXPECT_EQ(pnocamera::removeRewriteLeftovers("/tmp/sweep/f"), 1);
    EXPECT_FALSE(camtest::exists("/tmp/sweep/" + temporary));
    for (const char* k : kept) EXPECT_EQ(camtest::readFile(std::string("/tmp/sweep/") + k), k) << k;
    EXPECT_EQ(camtest::readFile("/tmp/sweep/f"), "new");
    struct stat st;
    EXPECT_EQ(stat("/tmp/sweep/f.rewrite-Dir123", &st), 0);
    // lstat checks the link itself, which stat would follow to f.backup.
    EXPECT_EQ(lstat("/tmp/sweep/f.rewrite-Lnk123", &st), 0);
}

TEST(FileUtil, SysfsWritesReplaceTheValueAndNeverCreateAFile) {
    camtest::writeFile("/tmp/value", "ondemand\n");
    // The new value replaces the old contents entirely, even when it is shorter.
    EXPECT_TRUE(pnocamera::writeSysfsValue("/tmp/value", "\n"));
    EXPECT_EQ(camtest::readFile("/tmp/value"), "\n");
    EXPECT_TRUE(pnocamera::writeSysfsValue("/tmp/value", "/dev/mmcblk1\n"));
    EXPECT_EQ(camtest::readFile("/tmp/value"), "/dev/mmcblk1\n");
    EXPECT_FALSE(pnocamera::writeSysfsValue("/tmp/no-such-value", "x\n"));
    EXPECT_FALSE(camtest::exists("/tmp/no-such-value"));
    EXPECT_FALSE(pnocamera::writeSysfsValue("/tmp", "x\n")) << "a directory";
}

TEST(ProcessUtil, RunsWithoutAShellAndReportsExecFailure) {
    int status = pnocamera::runProcess({"sh", "-c", "exit 3"});
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    // Shell text in an argument stays one literal argument.
    status = pnocamera::runProcess({"touch", "/tmp/a b;echo>pwned $(id)"});
    EXPECT_TRUE(pnocamera::exitedCleanly(status));
    // The whole argument, with its spaces, semicolon and $( ) included, became one file name, and
    // no shell ran the echo.
    EXPECT_TRUE(camtest::exists("/tmp/a b;echo>pwned $(id)"));
    EXPECT_FALSE(camtest::exists("/pwned"));

    // errno is cleared first so that the check below sees only what spawnProcess set.
    errno = 0;
    EXPECT_EQ(pnocamera::spawnProcess({"no-such-program-here"}), -1);
    EXPECT_EQ(errno, ENOENT);
    // An empty argument list fails with -1, and exitedCleanly treats -1 as failure, so that
    // failure never reads as success.
    EXPECT_EQ(pnocamera::runProcess({}), -1);
    EXPECT_FALSE(pnocamera::exitedCleanly(-1));
}

// Outside texts are read as UTF-8 by one reader: the checks of texts bound
// for outside programs and the form the log carries them in.
TEST(Utf8, OnlyWellFormedCharactersAreRead) {
    struct Read {
        std::string bytes;
        char32_t code_point;
        size_t length;
    };
    // These cover the edges of each length: NUL and DEL as one byte, U+0080 and U+10FFFF. The
    // trailing x in the 0xE9 entry shows that only the character's own bytes are counted.
    const std::vector<Read> good = {{"A", 0x41, 1},
                                    {std::string(1, '\0'), 0, 1},
                                    {"\x7f", 0x7F, 1},
                                    {"\xc2\x80", 0x80, 2},
                                    {"\xc3\xa9x", 0xE9, 2},
                                    {"\xe4\xb8\xad", 0x4E2D, 3},
                                    {"\xef\xbf\xbd", 0xFFFD, 3},
                                    {"\xf0\x9f\x98\x80", 0x1F600, 4},
                                    {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4}};
    for (const Read& r : good) {
        pnocamera::Utf8Char c = pnocamera::decodeUtf8(r.bytes.data(), r.bytes.size());
        EXPECT_EQ(c.code_point, r.code_point) << r.bytes;
        EXPECT_EQ(c.length, r.length) << r.bytes;
    }
    // stray continuation bytes, overlong forms, surrogates, past U+10FFFF,
    // a lead byte no character has, a wrong or missing continuation byte
    for (const char* bad : {"\x80", "\x9b", "\xbf", "\xc0\xaf", "\xc1\xbf", "\xe0\x80\xaf", "\xe0\x9f\xbf",
                            "\xf0\x80\x80\xaf", "\xf0\x8f\xbf\xbf", "\xed\xa0\x80", "\xed\xbf\xbf", "\xf4\x90\x80\x80",
                            "\xf5\x80\x80\x80", "\xff", "\xc3\x28", "\xe4\xb8\x28", "\xc3", "\xe4\xb8", "\xf0\x9f\x98"})
        EXPECT_EQ(pnocamera::decodeUtf8(bad, std::strlen(bad)).length, 0u)
            << ::testing::PrintToString(std::string(bad));
    EXPECT_EQ(pnocamera::decodeUtf8("\xe4\xb8\xad", 2).length, 0u) << "cut short by the size";
    // Empty input reads as no character.
    EXPECT_EQ(pnocamera::decodeUtf8("", 0).length, 0u);
    // whole texts: checked, and mended with U+FFFD for each odd byte
    EXPECT_TRUE(pnocamera::isValidUtf8(std::string("a\0\x7f\xc2\x9b\xe4\xb8\xad", 8)));
    // Controls, NUL included, are still valid UTF-8, but a surrogate is not.
    EXPECT_FALSE(pnocamera::isValidUtf8("ab\xed\xa0\x80"));
    // Each undecodable byte gets its own U+FFFD. \xff gives one, and the cut \xe4\xb8 gives two:
    // the lead fails at the end, and \xb8 is then a stray continuation byte.
    EXPECT_EQ(pnocamera::toValidUtf8("a\xff\xc3\xa9\xe4\xb8"), "a\xef\xbf\xbd\xc3\xa9\xef\xbf\xbd\xef\xbf\xbd");

    // control characters: C0, DEL, C1 (and bytes a terminal could take as C1)
    for (const std::string& text :
         {std::string("2026\x1b[2J"), std::string("a\x0b"), std::string("a\x0c"), std::string("a\t"),
          std::string("a\x7f"), std::string("a\0b", 3), std::string("\xc2\x80"),
          std::string("\xc2\x9b"
                      "2J"),
          std::string("\xc2\x9f"),
          std::string("a\x9b"
                      "2J"),
          std::string("a\xc3")})
        EXPECT_TRUE(pnocamera::holdsControlCharacter(text)) << ::testing::PrintToString(text);
    // None of these holds a control: the empty text, plain ASCII, two-, three- and four-byte
    // characters, and shell punctuation.
    for (const std::string& text :
         {std::string(""), std::string("2026-01-02 03:04:05"), std::string("\xc2\xa0\xc3\xa9"),
          std::string("\xe4\xb8\xad\xf0\x9f\x98\x80"), std::string("~!\"'$`\\")})
        EXPECT_FALSE(pnocamera::holdsControlCharacter(text)) << ::testing::PrintToString(text);

    // the log keeps printable characters and writes every other byte as \xNN
    EXPECT_EQ(pnocamera::loggedText("a\x1b[2Kb\xc2\x9b\xc2\xa0\xc3\xa9\xed\xa0\x80\xe4\xb8\xad"),
              "a\\x1B[2Kb\\xC2\\x9B\xc2\xa0\xc3\xa9\\xED\\xA0\\x80\xe4\xb8\xad");
    // In the text above, \xc2\x9b reads as U+009B, a C1 control, so both bytes are escaped, and
    // the surrogate \xed\xa0\x80 is escaped byte by byte. Here the bound 3 cuts the two-byte
    // character after its lead, so \xC3 is escaped and the full size 4 follows.
    EXPECT_EQ(pnocamera::loggedText("ab\xc3\xa9", 3), "ab\\xC3... (4 bytes)") << "a character cut by the bound";
}

}  // namespace
