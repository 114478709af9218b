/*
 * Tests the FIFO layer on the fixed server paths. Setup replaces whatever stands at the paths and
 * sets their mode. Each message arrives with one line end, writes on a -1 end fail without
 * logging, and a pipe nobody drains refuses further writes. Every test that uses the paths sets
 * them up again and closes its descriptors.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fifo_ipc/client_fifo.h"
#include "fifo_ipc/cmd_msg.h"
#include "fifo_ipc/fifo_paths.h"
#include "fifo_ipc/server_fifo.h"
#include "support/camtest.h"

namespace {

constexpr const char* kRead = pnocamera::kServerReadFifo;
constexpr const char* kWrite = pnocamera::kServerWriteFifo;

// Reads until read returns 0 or -1; on a non-blocking descriptor an empty pipe gives -1, so drain
// returns what is buffered without waiting.
std::string drain(int fd) {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

TEST(ServerFifo, ReplacesWhatStandsAtThePaths) {
    // A regular file at one path and a 0600 FIFO at the other must both end up as 0664 FIFOs.
    camtest::writeFile(kRead, "regular file");
    mkfifo(kWrite, 0600);
    mode_t old = umask(0);
    int rfd = -1, wfd = -1;
    EXPECT_TRUE(pnocamera::SetupServerCommunicate(kRead, &rfd, kWrite, &wfd));
    umask(old);
    for (const char* path : {kRead, kWrite}) {
        struct stat st;
        ASSERT_EQ(stat(path, &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode)) << path;
        EXPECT_EQ(st.st_mode & 0777, 0664u) << path;
    }
    EXPECT_GE(rfd, 0);
    EXPECT_GE(wfd, 0);
    close(rfd);
    close(wfd);
}

TEST(ServerFifo, CreateFailsInAMissingDirectory) {
    // mkfifo fails here with ENOENT rather than EEXIST, so no unlink or retry happens.
    EXPECT_FALSE(pnocamera::Createfifo("/nonexistent/dir/f.fifo"));
    int rfd = -1, wfd = -1;
    // SetupServerCommunicate returns before any open, so the descriptors keep their -1.
    EXPECT_FALSE(pnocamera::SetupServerCommunicate("/nonexistent/a", &rfd, kWrite, &wfd));
}

TEST(Fifo, MessagesAreFramedWithOneLineEnd) {
    int rfd = -1, wfd = -1;
    ASSERT_TRUE(pnocamera::SetupServerCommunicate(kRead, &rfd, kWrite, &wfd));

    // A worker's write-only open finds the controller's reader at once.
    int worker = -1;
    pnocamera::SetUpWrite(kRead, &worker);
    ASSERT_GE(worker, 0);
    CmdMessage prepare("prepare");
    prepare.AddDataMember<std::string>("process", "stillGrab");
    EXPECT_TRUE(pnocamera::WriteClientFifo(worker, prepare.GetString()));
    pnocamera::CloseFifo(worker);
    // The worker's message comes out of the controller's read end followed by exactly one newline.
    EXPECT_EQ(drain(rfd), prepare.GetString() + "\n");

    camtest::LogCapture log;
    EXPECT_TRUE(pnocamera::WriteServerFifo(wfd, R"({"cmd":"snapshot","data":{}})"));
    EXPECT_EQ(log.count(google::GLOG_INFO, R"(server write:{"cmd":"snapshot","data":{}})"), 1);
    // JSON writes DEL and C1 controls of a text as they are: the worker gets
    // them, the log shows them escaped
    CmdMessage set("setCameraProperty");
    set.AddDataMember<std::string>("property",
                                   "gain\x7f\xc2\x9b"
                                   "2J\xc3\xa9");
    EXPECT_TRUE(pnocamera::WriteServerFifo(wfd, set.GetString()));
    EXPECT_EQ(
        log.count(
            google::GLOG_INFO,
            "server write:{\"cmd\":\"setCameraProperty\",\"data\":{\"property\":\"gain\\x7F\\xC2\\x9B2J\xc3\xa9\"}}"),
        1);
    int reader = -1;
    pnocamera::SetUpRead(kWrite, &reader);
    ASSERT_GE(reader, 0);
    // Both writes wait in the pipe until this reader drains them, in order, each ending in its
    // newline.
    EXPECT_EQ(drain(reader), "{\"cmd\":\"snapshot\",\"data\":{}}\n" + set.GetString() + "\n");
    pnocamera::CloseFifo(reader);
    close(rfd);
    close(wfd);
}

TEST(Fifo, ClosedOrMissingEnds) {
    camtest::LogCapture log;
    // A -1 descriptor fails before anything is logged.
    EXPECT_FALSE(pnocamera::WriteClientFifo(-1, "x"));
    EXPECT_FALSE(pnocamera::WriteServerFifo(-1, "x"));
    EXPECT_TRUE(log.records().empty());

    // No reader: a worker's write-only open fails and says why.
    unlink("/tmp/lonely.fifo");
    ASSERT_EQ(mkfifo("/tmp/lonely.fifo", 0664), 0);
    int fd = 0;
    pnocamera::SetUpWrite("/tmp/lonely.fifo", &fd);
    // The 0 set above is overwritten with -1, and the logged reason is the ENXIO text.
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(log.count(google::GLOG_ERROR, "No such device or address"), 1);

    // Closing 0 leaves standard input alone.
    pnocamera::CloseFifo(0);
    // F_GETFD still succeeds on descriptor 0, so it is still open.
    EXPECT_NE(fcntl(0, F_GETFD), -1);
}

TEST(Fifo, FullPipeIsAFailedWrite) {
    int rfd = -1, wfd = -1;
    ASSERT_TRUE(pnocamera::SetupServerCommunicate(kRead, &rfd, kWrite, &wfd));
    // Up to 100 writes of 4096 bytes each hold more than a default Linux pipe; on the non-blocking
    // end a full pipe makes a write fail instead of waiting.
    std::string big(4096, 'x');
    bool ok = true;
    for (int i = 0; i < 100 && ok; ++i) ok = pnocamera::WriteClientFifo(wfd, big);
    EXPECT_FALSE(ok) << "nobody reads server_write.fifo: a write must fail once it is full";
    close(rfd);
    close(wfd);
}

}  // namespace
