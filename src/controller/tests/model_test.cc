// Device model: media names and counter, SD card, network, worker processes
// and their command lines, the camera model's files and tools.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include <gtest/gtest.h>

#include "config/config_paths.h"
#include "fifo_ipc/fifo_paths.h"
#include "model/Camera.h"
#include "model/FileCounter.h"
#include "model/NetworkStatus.h"
#include "model/ProcessController.h"
#include "model/sdcard.h"
#include "support/camtest.h"
#include "support/vcam_session.h"

using camtest::readFile;
using camtest::writeFile;

namespace {

// Each test starts from the same state. The sandbox is asserted first, so nothing is written
// outside it. The counter file holds "0", so the first name any test takes is number 000001. No
// IMG_ or VID_ file is left on /sdcard from an earlier test, and the record that camtest::called
// later searches is emptied.
class ModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(camtest::inSandbox());
        camtest::usePrivateBin();
        writeFile(camera_paths::kCounterConf, "0");
        system("rm -f /sdcard/IMG_* /sdcard/VID_*");
        camtest::clearCalls();
    }
};

// Waits for the worker's "prepare" line: it is ready for its stop signal.
bool waitPrepare(ProcessController& pc) {
    // The text is gathered across polls because a worker's line may arrive split over several
    // reads. The match is on the quoted word anywhere in what has come so far. It returns false
    // only when waitFor gives up before the word is seen.
    std::string got;
    return camtest::waitFor([&] {
        char buf[4096];
        ssize_t n = read(pc.read_fd_, buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<size_t>(n));
        return got.find("\"prepare\"") != std::string::npos;
    });
}

// waitForChildProcess reports an exit only once the worker has ended, so it is polled until it
// does. If waitFor runs out first, exited stays false and the caller's check on it fails.
void reap(ProcessController& pc, bool& exited, int& code) {
    exited = false;
    camtest::waitFor([&] {
        pc.waitForChildProcess(exited, code);
        return exited;
    });
}

// FileCounter reads the stored number, adds one and stores the result. A missing, non-numeric or
// negative value restarts at 1. Leading spaces still parse, so "  41" gives 42. The largest number
// handed out is 99998: a stored 99997 gives 99998, and a stored 99998 wraps to 1.
TEST_F(ModelTest, CounterRunsAndWraps) {
    FileCounter c;
    unlink(camera_paths::kCounterConf);
    EXPECT_EQ(c.nextCount(), 1);
    EXPECT_EQ(readFile(camera_paths::kCounterConf), "1");
    writeFile(camera_paths::kCounterConf, "99998");
    EXPECT_EQ(c.nextCount(), 1);
    writeFile(camera_paths::kCounterConf, "99997");
    EXPECT_EQ(c.nextCount(), 99998);
    EXPECT_EQ(readFile(camera_paths::kCounterConf), "99998");
    writeFile(camera_paths::kCounterConf, "junk");
    EXPECT_EQ(c.nextCount(), 1);
    writeFile(camera_paths::kCounterConf, "-5");
    EXPECT_EQ(c.nextCount(), 1);
    writeFile(camera_paths::kCounterConf, "  41");
    EXPECT_EQ(c.nextCount(), 42);
    // a new file takes the old one's place: the old one is never cut short
    ASSERT_EQ(link(camera_paths::kCounterConf, "/etc/cnt.old"), 0);
    // The hard link keeps the old file reachable. It still reads "42" after the count, so the
    // counter is written as a new file put in place of the name, not rewritten through the
    // existing file.
    EXPECT_EQ(c.nextCount(), 43);
    EXPECT_EQ(readFile("/etc/cnt.old"), "42");
    EXPECT_EQ(readFile(camera_paths::kCounterConf), "43");
    unlink("/etc/cnt.old");
}

// The counter starts at 6, so 7 is tried first, but IMG_000007 already exists and is skipped. 8 is
// returned and stored. Numbers are padded to six digits, and the prefix and suffix are used as
// given.
TEST_F(ModelTest, NextFilePathSkipsTakenNames) {
    ProcessController pc("/sdcard/");
    writeFile(camera_paths::kCounterConf, "6");
    writeFile("/sdcard/IMG_000007@4K.pnop", "");
    EXPECT_EQ(pc.nextFilePath("IMG_", "@4K.pnop"), "/sdcard/IMG_000008@4K.pnop");
    EXPECT_EQ(readFile(camera_paths::kCounterConf), "8");
    // one counter for every kind of media
    EXPECT_EQ(pc.nextFilePath("VID_", "@3K.pnov"), "/sdcard/VID_000009@3K.pnov");
}

TEST_F(ModelTest, NextFilePathEndsWhenTheCounterCannotBeWritten) {
    ProcessController pc("/sdcard/");
    unlink(camera_paths::kCounterConf);
    // A directory at the counter path makes both reading and writing the counter fail.
    ASSERT_EQ(mkdir(camera_paths::kCounterConf, 0755), 0);  // neither readable as a number nor writable
    writeFile("/sdcard/IMG_000001@4K.pnop", "");
    camtest::LogCapture log;
    // An existing IMG_000001 forces nextFilePath to write a new count, and that write fails. The
    // method then returns an empty path after logging the error.
    EXPECT_EQ(pc.nextFilePath("IMG_", "@4K.pnop"), "");
    EXPECT_TRUE(log.contains("write counter file err"));
    // no photo is started without a name
    EXPECT_FALSE(pc.takePhoto(2, 1920, 1920, 0, std::vector<unsigned>{100, 100, 100}.data(), "h"));
    EXPECT_EQ(pc.child_pid_, -1);
    rmdir(camera_paths::kCounterConf);
}

TEST_F(ModelTest, SdcardMountCheck) {
    Sdcard card;
    EXPECT_TRUE(card.inserted_);  // the camera's card node is there
    // Pointing mounts_file_ at a scratch file lets each mount table be tried in turn.
    card.mounts_file_ = "/tmp/mounts";
    writeFile("/tmp/mounts", "/dev/mmcblk1p1 /sdcard vfat ro,relatime 0 0\n");
    // With /sdcard mounted vfat and read-only as the only entry, the check fails. Adding an
    // unrelated read-write ext4 entry makes it pass, and so does a read-write /sdcard. A missing
    // mounts file fails.
    EXPECT_FALSE(card.checkIsVfat());
    writeFile("/tmp/mounts", "/dev/mmcblk1p1 /sdcard vfat ro,relatime 0 0\n/dev/sda1 /media/sdcard2 ext4 rw 0 0\n");
    EXPECT_TRUE(card.checkIsVfat());
    writeFile("/tmp/mounts", "/dev/mmcblk1p1 /sdcard vfat rw,relatime 0 0\n");
    EXPECT_TRUE(card.checkIsVfat());
    unlink("/tmp/mounts");
    EXPECT_FALSE(card.checkIsVfat());

    writeFile("/sdcard/.IMG_000001@4K.pnop", "");
    writeFile("/sdcard/IMG_000002@4K.pnop", "");
    writeFile("/sdcard/VID_000003@4K.pnov", "");
    // The dot-prefixed .IMG_000001 is not counted, so only IMG_000002 makes the .pnop count 1.
    EXPECT_EQ(card.queryTypeNumber(".pnop"), 1);
    EXPECT_EQ(card.queryTypeNumber(".pnov"), 1);
    unsigned long long f = 0, t = 0;
    EXPECT_TRUE(card.queryStatus(f, t));
    // queryStatus fills free and total space in its two out-arguments, and free never exceeds
    // total.
    EXPECT_GE(t, f);
    EXPECT_GE(card.estimatePhotoLeft(), 0);
    card.inserted_ = false;
    // With inserted_ cleared, both the per-type count and the photo estimate answer -1 instead of
    // reading the card.
    EXPECT_EQ(card.queryTypeNumber(".pnop"), -1);
    EXPECT_EQ(card.estimatePhotoLeft(), -1);
    unlink("/sdcard/.IMG_000001@4K.pnop");
}

TEST_F(ModelTest, NetworkAddress) {
    // addressOf returns the interface's IPv4 address as text, and an empty string for an interface
    // that does not exist.
    EXPECT_EQ(NetworkStatus::addressOf("lo"), "127.0.0.1");
    EXPECT_EQ(NetworkStatus::addressOf("nosuch0"), "");
    // the camera's sandbox has neither wlan0 nor eth0
    EXPECT_EQ(NetworkStatus().lookUpIp(), "");
}

TEST_F(ModelTest, PhotoCommandLineAndExitCodes) {
    // The script records its arguments, then acts on the word in /tmp/still.code. A number is its
    // exit code; "segv" crashes it. "wait" marks /tmp/still.waiting and sleeps, so the test can
    // signal a running worker. No file means exit 0.
    camtest::writeScript("stillGrab",
                         "echo \"$@\" > /tmp/still.args\ncode=$(cat /tmp/still.code 2>/dev/null)\n"
                         "[ \"$code\" = segv ] && kill -SEGV $$\n"
                         "[ \"$code\" = wait ] && : > /tmp/still.waiting && exec sleep 30\n"
                         "exit ${code:-0}");
    ProcessController pc("/sdcard/");
    unsigned ratio[3] = {90, 100, 110};
    writeFile("/tmp/still.code", "3");
    ASSERT_TRUE(pc.takePhoto(2, 1440, 1080, 0, ratio, "h"));
    pid_t first = pc.child_pid_;
    EXPECT_GT(first, 0);
    bool exited = false;
    int code = -1;
    reap(pc, exited, code);
    EXPECT_TRUE(exited);
    // The worker's exit code comes back as code. After the reap the controller forgets the child
    // and sets child_pid_ back to -1.
    EXPECT_EQ(code, 3);
    EXPECT_EQ(pc.child_pid_, -1);
    // The command line is mode, width, height, the 0 argument, the new file name, "h", then the
    // three ratio values. Width 1440 carries the 3K label, and the photo height 1080 is passed
    // unchanged.
    EXPECT_EQ(readFile("/tmp/still.args"), "2 1440 1080 0 /sdcard/IMG_000001@3K.pnop h 90 100 110\n");

    // a crash is a failure, the controller's own stop signals are not
    writeFile("/tmp/still.code", "segv");
    ASSERT_TRUE(pc.takePhoto(2, 1440, 1440, 0, ratio, "h"));
    reap(pc, exited, code);
    // A worker killed by a signal it did not get from the controller reports 128 plus the signal
    // number, so SIGSEGV gives 139.
    EXPECT_EQ(code, 128 + SIGSEGV);
    writeFile("/tmp/still.code", "wait");
    // Being stopped by SIGINT or SIGKILL counts as a normal end and reports 0.
    for (int sig : {SIGINT, SIGKILL}) {
        unlink("/tmp/still.waiting");
        ASSERT_TRUE(pc.takePhoto(2, 1440, 1440, 0, ratio, "h"));
        // the worker is running (not still starting) when the signal comes
        ASSERT_TRUE(camtest::waitFor([] { return camtest::exists("/tmp/still.waiting"); }));
        kill(pc.child_pid_, sig);
        reap(pc, exited, code);
        EXPECT_EQ(code, 0) << sig;
    }
    // a stop with no child signals nobody
    EXPECT_EQ(pc.forceQuit(), -1);
    EXPECT_EQ(pc.stopRecord(), 0);
    EXPECT_EQ(pc.stopLive(), 0);

    // no label for the width: nothing forked, no name used
    std::string before = readFile(camera_paths::kCounterConf);
    // Width 1000 has no size label, so takePhoto fails before taking a name. The counter file's
    // text stays exactly as it was.
    EXPECT_FALSE(pc.takePhoto(2, 1000, 1000, 0, ratio, "h"));
    EXPECT_EQ(pc.child_pid_, -1);
    EXPECT_EQ(readFile(camera_paths::kCounterConf), before);

    // a program that cannot be executed is a failed start
    unlink("/tmp/bin/stillGrab");
    std::string saved = getenv("PATH");
    setenv("PATH", "/tmp/bin:/usr/bin:/bin", 1);
    EXPECT_FALSE(pc.takePhoto(2, 1440, 1440, 0, ratio, "h"));
    setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(pc.child_pid_, -1);
}

TEST_F(ModelTest, RecordAndLiveCommandLines) {
    ProcessController pc("/sdcard/");
    unsigned ratio[3] = {100, 100, 100};
    // While recording, the CPU governor is set to "performance", and it returns to "ondemand" on
    // stop. gpioPoke is run with 5 at start and 6 at stop. In the mp4Spool line, height 1080
    // becomes 1200 and width 1920 takes the 4K label.
    ASSERT_EQ(pc.startRecord(2, 1920, 1080, 20000000, 0, ratio, "h"), 0);
    EXPECT_EQ(readFile("/sys/devices/system/cpu/cpu0/cpufreq/scaling_governor"), "performance\n");
    ASSERT_TRUE(camtest::waitFor(
        [] { return camtest::called("mp4Spool 2 1920 1200 20000000 0 /sdcard/VID_000001@4K.pnov h 100 100 100"); }));
    EXPECT_TRUE(camtest::called("gpioPoke 5"));
    // stopRecord is sent only after the worker reports "prepare", so the signal reaches a worker
    // that is ready for it.
    ASSERT_TRUE(waitPrepare(pc));
    pc.stopRecord();
    EXPECT_EQ(readFile("/sys/devices/system/cpu/cpu0/cpufreq/scaling_governor"), "ondemand\n");
    EXPECT_TRUE(camtest::called("gpioPoke 6"));
    bool exited = false;
    int code = -1;
    reap(pc, exited, code);
    EXPECT_TRUE(exited);
    EXPECT_EQ(code, 0);

    // The live flag is printed as true or false, and the URL comes before the bitrate. The
    // trailing 1 or 2 argument sits between "h" and the ratio values. Height 1080 again becomes
    // 1200, while the 960x960 preview passes unchanged.
    ASSERT_EQ(pc.startLive(2, true, 1920, 1080, 4000000, 0, ratio, kLiveUrl, "h", 1), 0);
    ASSERT_TRUE(camtest::waitFor([] {
        return camtest::called(
            "realTimeStillGrab 2 true 1920 1200 rtmp://127.0.0.1/live/panorbit 4000000 0 h 1 100 100 100");
    }));
    ASSERT_TRUE(waitPrepare(pc));
    pc.stopLive();
    reap(pc, exited, code);
    EXPECT_EQ(code, 0);
    ASSERT_EQ(pc.startLive(2, false, 960, 960, 2000000, 0, ratio, kPreviewUrl, "h", 2), 0);
    ASSERT_TRUE(camtest::waitFor([] {
        return camtest::called(
            "realTimeStillGrab 2 false 960 960 rtmp://127.0.0.1/live/preview 2000000 0 h 2 100 100 100");
    }));
    ASSERT_TRUE(waitPrepare(pc));
    pc.stopLive();
    reap(pc, exited, code);
    EXPECT_TRUE(exited);
}

// Two children end before a single waitForChildProcess call: the worker and an unrelated forked
// child. That one call reports the worker's exit and also reaps the other child, and the
// on_worker_reaped_ callback fires exactly once.
TEST_F(ModelTest, TwoEndedChildrenOneCall) {
    camtest::writeScript("stillGrab", "exit 0");
    ProcessController pc("/sdcard/");
    int worker_reaped = 0;
    pc.on_worker_reaped_ = [&] { ++worker_reaped; };
    unsigned ratio[3] = {100, 100, 100};
    pid_t other = fork();
    if (other == 0) _exit(0);
    ASSERT_TRUE(pc.takePhoto(2, 960, 960, 0, ratio, "h"));
    pid_t worker = pc.child_pid_;
    ASSERT_TRUE(camtest::waitFor([&] { return camtest::childEnded(other) && camtest::childEnded(worker); }));
    bool exited = false;
    int code = -1;
    pc.waitForChildProcess(exited, code);
    EXPECT_TRUE(exited);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(waitpid(other, nullptr, WNOHANG), -1);  // reaped as well
    EXPECT_EQ(worker_reaped, 1);

    // another child alone is not the worker's end, while one runs or not
    auto otherEnds = [&] {
        pid_t pid = fork();
        if (pid == 0) _exit(0);
        ASSERT_TRUE(camtest::waitFor([&] { return camtest::childEnded(pid); }));
        pc.waitForChildProcess(exited, code);
        EXPECT_FALSE(exited);
        EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
    };
    camtest::writeScript("stillGrab", "exec sleep 30");
    ASSERT_TRUE(pc.takePhoto(2, 960, 960, 0, ratio, "h"));
    otherEnds();
    EXPECT_EQ(worker_reaped, 1);
    // With a worker present, forceQuit returns 0, and reaping that worker raises the callback
    // count to 2.
    ASSERT_EQ(pc.forceQuit(), 0);
    reap(pc, exited, code);
    EXPECT_EQ(worker_reaped, 2);
    otherEnds();
    EXPECT_EQ(worker_reaped, 2);
}

// Reads are gathered until the text ends in a newline, since each command is one line. If waitFor
// gives up first, whatever arrived is returned.
std::string readPipe(int fd) {
    std::string out;
    camtest::waitFor([&] {
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) out.append(buf, static_cast<size_t>(n));
        return !out.empty() && out.back() == '\n';
    });
    return out;
}

TEST_F(ModelTest, FifoCommands) {
    ProcessController pc("/sdcard/");
    struct stat st;
    // The controller's constructor has already created the read FIFO at this path.
    ASSERT_EQ(stat(pnocamera::kServerReadFifo, &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    // O_NONBLOCK lets a read-only open of a FIFO succeed with no writer yet, and makes an empty
    // read return at once instead of blocking readPipe.
    int fd = open(pnocamera::kServerWriteFifo, O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    // Each setter writes one JSON line naming the command, with its arguments under "data".
    pc.setCameraProperty(1, "brightness", 10);
    EXPECT_EQ(readPipe(fd),
              "{\"cmd\":\"setCameraProperty\",\"data\":{\"index\":1,\"property\":\"brightness\",\"val\":10}}\n");
    pc.setAudioDenoise(true);
    EXPECT_EQ(readPipe(fd), "{\"cmd\":\"setAudioDenoise\",\"data\":{\"open\":true}}\n");
    pc.setAutoExposureParam(1.5);
    EXPECT_EQ(readPipe(fd), "{\"cmd\":\"setAutoExposureParam\",\"data\":{\"factor\":1.5}}\n");
    // realtimeSnapshot takes a name from the shared counter, and width 960 is labelled 2K. An
    // unlabelled width of 1234 returns -1 without touching the counter.
    EXPECT_EQ(pc.realtimeSnapshot(2, 960, 960), 0);
    EXPECT_EQ(readPipe(fd), "{\"cmd\":\"snapshot\",\"data\":{\"filepath\":\"/sdcard/IMG_000001@2K.pnop\"}}\n");
    EXPECT_EQ(readFile(camera_paths::kCounterConf), "1");
    EXPECT_EQ(pc.realtimeSnapshot(2, 1234, 960), -1);
    EXPECT_EQ(readFile(camera_paths::kCounterConf), "1");
    close(fd);
}

TEST_F(ModelTest, AccessPointSettingsKeepTheFileWhole) {
    Camera cam;
    cam.ap_conf_path_ = "/tmp/ap.conf";
    writeFile("/tmp/ap.conf", "ssid=old\nwpa_passphrase=secret\nbssid=zz\nx=1,ssid=a,b\n");
    // configAP replaces only the line that starts with the key and "=". Lines such as "bssid=zz"
    // or "x=1,ssid=a,b", which merely contain the key, are left alone.
    EXPECT_EQ(cam.configAP("ssid", "panor1234"), 0);
    // only the key's own line; other lines that hold the text stay as they are
    EXPECT_EQ(readFile("/tmp/ap.conf"), "ssid=panor1234\nwpa_passphrase=secret\nbssid=zz\nx=1,ssid=a,b\n");
    // Slashes, ampersands, backslashes, quotes and $( ) are written exactly as given, with no
    // expansion or escaping.
    EXPECT_EQ(cam.configAP("wpa_passphrase", "a/b&c\\d'e\"$(f)"), 0);
    EXPECT_EQ(readFile("/tmp/ap.conf"), "ssid=panor1234\nwpa_passphrase=a/b&c\\d'e\"$(f)\nbssid=zz\nx=1,ssid=a,b\n");
    // A newline is refused with -1 and the file is not touched.
    EXPECT_EQ(cam.configAP("ssid", "two\nlines"), -1);
    // no control character reaches the file, whoever calls
    for (const std::string& bad :
         {std::string("a\x1b[2Kb"), std::string("a\vb"), std::string("a\fb"), std::string("a\tb"), std::string("a\x7f"),
          std::string("a\xc2\x9b"
                      "2J"),
          std::string("a\x9b"), std::string("a\0b", 3)})
        EXPECT_EQ(cam.configAP("wpa_passphrase", bad), -1) << bad;
    // A key with a dot, or an empty key, is refused, and the last check shows the file unchanged
    // after every refusal.
    EXPECT_EQ(cam.configAP("ss.id", "x"), -1);
    EXPECT_EQ(cam.configAP("", "x"), -1);
    EXPECT_EQ(readFile("/tmp/ap.conf"), "ssid=panor1234\nwpa_passphrase=a/b&c\\d'e\"$(f)\nbssid=zz\nx=1,ssid=a,b\n");
}

TEST_F(ModelTest, KernelBuildNumberAndPatterns) {
    // kernelVersionOf returns the digits right after '#'. It returns 0 when there is no '#' or no
    // digit follows it.
    EXPECT_EQ(Camera::kernelVersionOf("Linux version 3.4.5 (b@h) #386 SMP PREEMPT"), 386);
    EXPECT_EQ(Camera::kernelVersionOf("Linux version 3.4.5 SMP"), 0);
    EXPECT_EQ(Camera::kernelVersionOf("Linux #x"), 0);
    Camera cam;
    EXPECT_EQ(cam.kernelVersion(), 386);  // the virtual camera's default build
    // matchRegex throws RegexError when the pattern does not compile. The message starts with
    // PCRE2's compile text and the offset, which is 2 for "a(".
    EXPECT_THROW(matchRegex("(", "x"), RegexError);
    try {
        matchRegex("a(", "x");
    } catch (const RegexError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("PCRE2 compilation failed at offset 2 : ", 0), 0u) << e.what();
    }
    // No match gives an empty vector.
    EXPECT_TRUE(matchRegex("z+", "abc").empty());
    // The trailing optional group that did not match adds no entry, so "(a)(b)?" on "ac" gives two
    // entries, with the first group at index 1.
    auto r = matchRegex("(a)(b)?", "ac");
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1], "a");
}

TEST_F(ModelTest, LensPropertyListing) {
    // The fake v4l2-ctl prints control lines in its list format, and the fake xuProbe prints
    // name:value pairs.
    camtest::writeScript("v4l2-ctl",
                         "echo '                     brightness (int)    : min=-64 max=64 value=-5'\n"
                         "echo '                       contrast (int)    : min=0 max=95 value=32'");
    camtest::writeScript("xuProbe", "echo contrast:99\necho gain:16");
    Camera cam;
    auto m = cam.listCameraPropertyAndValue(1);
    // brightness is listed but its negative value comes back empty. contrast keeps v4l2-ctl's 32
    // over xuProbe's 99, and gain, which only xuProbe names, is 16.
    ASSERT_EQ(m.count("brightness"), 1u);
    EXPECT_EQ(m["brightness"], "");
    EXPECT_EQ(m["contrast"], "32");
    EXPECT_EQ(m["gain"], "16");
    unlink("/tmp/bin/v4l2-ctl");
    unlink("/tmp/bin/xuProbe");
}

TEST_F(ModelTest, CountersIdAndVersion) {
    Camera cam;
    cam.offset_conf_path_ = "/tmp/offset.conf";
    unlink("/tmp/offset.conf");
    {
        camtest::LogCapture log;
        // The first call, with no offset file, only logs a count of 0. The second call logs an
        // update to 2, and the file then holds photoCount 2 and, after one video update,
        // videoCount 1.
        cam.updatePhotoCount();
        EXPECT_FALSE(log.contains("update photoCount"));
        EXPECT_TRUE(log.contains("photo cnt:0"));
    }
    {
        camtest::LogCapture log;
        cam.updatePhotoCount();
        EXPECT_TRUE(log.contains("update photoCount to 2"));
    }
    cam.updateVideoCount();
    std::string text = readFile("/tmp/offset.conf");
    EXPECT_NE(text.find("\"photoCount\": 2"), std::string::npos) << text;
    EXPECT_NE(text.find("\"videoCount\": 1"), std::string::npos) << text;

    writeFile(camera_paths::kIdConf, "ab cd");
    // queryID returns the first word of the id file, and an empty string when the file is missing.
    // setID writes its text exactly.
    EXPECT_EQ(cam.queryID(), "ab");
    cam.setID("PANO-7");
    EXPECT_EQ(readFile(camera_paths::kIdConf), "PANO-7");
    unlink(camera_paths::kIdConf);
    EXPECT_EQ(cam.queryID(), "");
    EXPECT_FALSE(cam.queryVersion().empty());

    cam.vbus_path_ = "/tmp/vbus";
    // isDevice reads vbus_path_ and is true only for "1". A missing file or "0" gives false.
    EXPECT_FALSE(cam.isDevice());
    writeFile("/tmp/vbus", "1\n");
    EXPECT_TRUE(cam.isDevice());
    writeFile("/tmp/vbus", "0\n");
    EXPECT_FALSE(cam.isDevice());
    // A time that starts like an option, or one that contains a newline, makes syncTime return
    // false.
    EXPECT_FALSE(cam.syncTime("-s 2020"));
    EXPECT_FALSE(cam.syncTime("x\ny"));
}

TEST_F(ModelTest, JobParameters) {
    Camera cam;
    cam.offset_conf_path_ = "/tmp/offset2.conf";
    // A bitrate of -1 becomes 20000000 in the mp4Spool line. Height 720 passes unchanged, and
    // width 1440 is labelled 3K.
    ASSERT_EQ(cam.startRecord(1440, 720, -1), 0);
    ASSERT_TRUE(camtest::waitFor(
        [] { return camtest::called("mp4Spool 2 1440 720 20000000 0 /sdcard/VID_000001@3K.pnov h 100 100 100"); }));
    cam.stopRecord();
    bool exited = false;
    int code = -1;
    reap(cam.process_controller_, exited, code);
    // Bitrate 0 switches to the 960x960 live size at 4000000. A real bitrate keeps 1920, with 1080
    // shown as 1200.
    ASSERT_EQ(cam.startLive(1920, 1080, 0), 0);  // the zero bitrate reads "live"
    ASSERT_TRUE(camtest::waitFor([] {
        return camtest::called(
            "realTimeStillGrab 2 true 960 960 rtmp://127.0.0.1/live/panorbit 4000000 0 h 1 100 100 100");
    }));
    cam.stopLive();
    reap(cam.process_controller_, exited, code);
    ASSERT_EQ(cam.startLive(1920, 1080, 3000000), 0);
    ASSERT_TRUE(camtest::waitFor([] {
        return camtest::called(
            "realTimeStillGrab 2 true 1920 1200 rtmp://127.0.0.1/live/panorbit 3000000 0 h 1 100 100 100");
    }));
    cam.stopLive();
    reap(cam.process_controller_, exited, code);
}

TEST_F(ModelTest, ConfigurationThatCannotAnswer) {
    std::string saved = readFile(camera_paths::kAppConfig);
    std::string bad = saved;
    // The key text is 11 characters long. Renaming it leaves no photo section for the Camera built
    // from this file. The good file is written back right after construction, so only what was
    // read then matters.
    bad.replace(bad.find("\"takePhoto\""), 11, "\"takePhotoX\"");
    size_t at = bad.find("\"width\": 960");  // the live size
    ASSERT_NE(at, std::string::npos);
    writeFile(camera_paths::kAppConfig, bad);
    auto cam = std::make_unique<Camera>();
    writeFile(camera_paths::kAppConfig, saved);
    cam->offset_conf_path_ = "/tmp/offset3.conf";
    unlink("/tmp/offset3.conf");
    // takePhoto reports kConfigError and leaves no photoCount in the offset file.
    EXPECT_EQ(cam->takePhoto(), Camera::kConfigError);
    EXPECT_FALSE(camtest::exists("/tmp/offset3.conf") &&
                 readFile("/tmp/offset3.conf").find("photoCount") != std::string::npos);

    // a size without a label is refused before anything is counted or started
    std::string nolabel = saved;
    // 12 is the length of "\"width\": 960". Every such width becomes 1000, a size with no label.
    for (size_t w; (w = nolabel.find("\"width\": 960")) != std::string::npos;)
        nolabel.replace(w, 12, "\"width\": 1000");
    writeFile(camera_paths::kAppConfig, nolabel);
    cam = std::make_unique<Camera>();
    writeFile(camera_paths::kAppConfig, saved);
    cam->offset_conf_path_ = "/tmp/offset3.conf";
    std::string counter = readFile(camera_paths::kCounterConf);
    // The missing label is caught before a name is taken, so the counter text is unchanged.
    EXPECT_EQ(cam->realtimeSnapshot(), Camera::kConfigError);
    EXPECT_EQ(readFile(camera_paths::kCounterConf), counter);
}

}  // namespace

namespace {

TEST_F(ModelTest, OutsideTools) {
    Camera cam;
    // the text goes to date as one argument, never through a shell
    EXPECT_TRUE(cam.syncTime("010203042020.05"));
    EXPECT_TRUE(camtest::called("date 010203042020.05"));
    EXPECT_TRUE(camtest::called("hwclock -w"));
    camtest::clearCalls();
    // When date rejects the text, syncTime returns false and hwclock -w is not run.
    EXPECT_FALSE(cam.syncTime("0102; touch /tmp/pwned")) << "no time to date";
    EXPECT_FALSE(camtest::exists("/tmp/pwned"));
    EXPECT_TRUE(camtest::called("date '0102; touch /tmp/pwned'"));
    EXPECT_FALSE(camtest::called("hwclock -w"));

    // takeGainPhoto passes its five numbers and its text as separate arguments, adds "h", and
    // returns the tool's exit code, so a tool set to exit with 4 gives 4.
    EXPECT_EQ(cam.process_controller_.takeGainPhoto(1, 2, 3, 4, 5, "a b"), 0);
    EXPECT_TRUE(camtest::called("gainStillGrab 1 2 3 4 5 'a b' h"));
    camtest::clearCalls();
    camtest::sh("vcam-standin gainStillGrab exit_code=4");
    EXPECT_EQ(cam.process_controller_.takeGainPhoto(1, 2, 3, 4, 5, "x"), 4);

    writeFile(camera_paths::kApConf, "ssid=cam\nwpa_passphrase=12345678\n");
    // openAP runs "apSwitch up" and closeAP runs "apSwitch down". Each returns the tool's exit
    // code.
    EXPECT_EQ(cam.openAP(), 0);
    EXPECT_TRUE(camtest::called("apSwitch up"));
    camtest::sh("vcam-standin apSwitch up_code=3");
    EXPECT_EQ(cam.openAP(), 3);
    EXPECT_EQ(cam.closeAP(), 0);
    EXPECT_TRUE(camtest::called("apSwitch down"));
    // The tools' exit settings are cleared so later tests see their default behaviour.
    camtest::sh("vcam-standin --clear apSwitch; vcam-standin --clear gainStillGrab");
}

// The calibration program runs to its end while the model waits, and its
// status word comes back.
TEST_F(ModelTest, LensCalibrationWaitsForTheProgram) {
    if (!camtest::exists("/dev/video0")) GTEST_SKIP() << "a camera without lenses (the board build's run)";
    Camera cam;
    writeFile("/etc/offset.conf", "{\"origin\": \"2_0_0_0_0_0_0_0_0_0_0_0_0_2880_1440_512\"}");
    // correctOffset returns the raw wait status, so it is checked with WIFEXITED and WEXITSTATUS.
    // A successful run writes a defaultOffset entry into the file and creates /preview/test.bmp.
    const int status = cam.correctOffset();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(readFile("/etc/offset.conf").find("\"defaultOffset\": \"Ml8x"), std::string::npos)
        << readFile("/etc/offset.conf");
    EXPECT_TRUE(camtest::exists("/preview/test.bmp"));

    // With the devices set to fail, the program exits with status 5, and the offset file keeps its
    // earlier contents. The faults are cleared before the assertions so a failing check leaves no
    // fault behind.
    camtest::sh("vcam-devctl fault all eio -1");
    const std::string before = readFile("/etc/offset.conf");
    const int failed = cam.correctOffset();
    camtest::sh("vcam-devctl clear all");
    ASSERT_TRUE(WIFEXITED(failed)) << failed;
    EXPECT_EQ(WEXITSTATUS(failed), 5);
    EXPECT_EQ(readFile("/etc/offset.conf"), before);
}

}  // namespace
