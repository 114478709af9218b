// Camera jobs end to end: the real controller in the virtual camera, driven
// by phone-app clients over TCP and by the three buttons, with the real
// still-photo program and the stand-in recorder and streaming worker.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config_paths.h"
#include "support/camtest.h"
#include "support/vcam_screen.h"
#include "support/vcam_session.h"

using camtest::Client;
using camtest::ledWrites;
using camtest::Process;
using camtest::readFile;
using camtest::refusal;
using camtest::reply;
using camtest::sh;
using camtest::shOut;
using camtest::stateChanged;
using camtest::waitFor;
using camtest::writeFile;

namespace {

// A fixture for cases that run the controller as a separate process in the sandbox. SetUp resets
// the card, the counter, the recorded calls and the per-program worker controls. Each case calls
// start() before it opens its Clients, so the controller is listening when they connect. TearDown
// stops a started controller with SIGINT and puts back the card mode, the device controls and the
// device clock that cases change.
class JobsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // SetUp writes into /dev and /sdcard and deletes card files, so a failed check here ends
        // the case before anything is touched.
        ASSERT_TRUE(camtest::inSandbox());
        // a panel node whose drawing calls fail, unless the camera serves one
        if (!camtest::exists("/dev/oled")) writeFile("/dev/oled", "");
        // The LED node starts empty in every case.
        writeFile("/dev/gpioLed", "");
        // Recorded calls start empty, so indices into camtest::calls(), and jobCalls(0) in
        // particular, count only this case's calls.
        camtest::clearCalls();
        // Clears controls an earlier case gave these programs (segment_seconds, ignore_sigint,
        // end_after, snapshot=fail and the end_text ones), so each case starts with the default
        // worker behaviour.
        for (const char* p : {"mp4Spool", "realTimeStillGrab"}) sh(std::string("vcam-standin --clear ") + p);
        // an empty card and a fresh counter for every case
        sh("rm -f /sdcard/*.pnop /sdcard/*.pnov /sdcard/*.jpg");
        // With the counter at "0" the first photo is named IMG_000001; the card-link case traces
        // its names from this value.
        writeFile(camera_paths::kCounterConf, "0");
    }
    void TearDown() override {
        // pid is positive only when start() ran. SIGINT is the controller's normal stop, and
        // wait() reaps it before the next case starts another.
        if (ctl_.pid > 0) {
            kill(ctl_.pid, SIGINT);
            ctl_.wait();
        }
        // A case that made the card folder read-only may end at a failed assertion before its own
        // chmod back, so the mode is restored here in any case.
        chmod("/sdcard", 0755);
        // Lifts any device faults a case set and runs the device clock at rate 1 again after cases
        // that slowed it to 0.01; output is discarded.
        system("vcam-devctl clear all >/dev/null 2>&1");
        system("vcam-devctl clock run 1 >/dev/null 2>&1");
    }
    void start() {
        // The controller runs with -d, and its output goes to /tmp/controller.out, which log() and
        // ctl_.output() read.
        camtest::start(ctl_, {"controller", "-d"}, "/tmp/controller.out");
        // Both waits print the controller's output when they fail, so a start-up failure shows its
        // log.
        ASSERT_TRUE(camtest::waitForPort()) << ctl_.output();
        ASSERT_TRUE(camtest::waitForStartUp(ctl_.pid)) << ctl_.output();
    }
    // Returns the whole output so far. A find() can match a line from earlier in the same case,
    // which is why cases that repeat a job use rfind or countOf with an expected count.
    std::string log() const { return ctl_.output(); }
    // Several buttons can be passed in one call, separated by spaces, as in "select select".
    void key(const std::string& keys) { sh("vcam-key " + keys); }
    // Passes the action ("remove" or "insert") together with the controller's pid.
    void card(const char* what) { sh(std::string("vcam-sdcard ") + what + " " + std::to_string(ctl_.pid)); }

    // The pid of the worker the controller started last ("start PROGRAM ...
    // pid N"), -1 when none.
    pid_t workerPid(const std::string& program) const {
        // Traced on an output holding "start mp4Spool 2 ... pid 57\n": rfind finds the last start
        // line of that program, end is its newline, and rfind(" pid ", end) finds the pid on that
        // line.
        std::string out = log();
        size_t at = out.rfind("start " + program + " ");
        if (at == std::string::npos) return -1;
        size_t end = out.find('\n', at);
        size_t pid_at = out.rfind(" pid ", end);
        // A " pid " found before the start line belongs to an earlier line, so a start line
        // without a pid gives -1 rather than an older worker's pid.
        if (pid_at == std::string::npos || pid_at < at) return -1;
        // pid_at + 5 skips " pid "; the length runs to the newline, so "57" is parsed. stol throws
        // if no digits follow.
        return static_cast<pid_t>(std::stol(out.substr(pid_at + 5, end - pid_at - 5)));
    }
    // Starts a photo over TCP and waits until the worker has opened the
    // lenses ("prepare"); the worker's pid.
    pid_t photoUnderWay(Client& phone) {
        // Counts the "prepare" lines before sending, so the wait below needs a new one and does
        // not match a photo taken earlier in the same case.
        size_t prepared = camtest::countOf(log(), "\"cmd\":\"prepare\"");
        // EXPECT rather than ASSERT because this helper returns a value; callers check the
        // returned pid with ASSERT_GT.
        EXPECT_TRUE(phone.send("{\"cmd\":\"takePhoto\"}\n"));
        EXPECT_EQ(phone.readLine(), stateChanged(0));
        EXPECT_EQ(phone.readLine(), stateChanged(1));
        EXPECT_EQ(phone.readLine(), reply("takePhotoResult", true));
        // Up to 20 seconds, since the cases that use this helper slow the device clock to 0.01.
        EXPECT_TRUE(waitFor([&] { return camtest::countOf(log(), "\"cmd\":\"prepare\"") > prepared; },
                            std::chrono::seconds(20)))
            << log();
        // The pid of the latest still-photo worker in the log, or -1 if none was logged.
        return workerPid("stillGrab");
    }

    // The controller process; TearDown acts only when its pid is positive, that is, after start().
    Process ctl_;
};

// The file's text keeps its trailing newline, so callers compare with "performance\n" or
// "ondemand\n".
std::string governor() { return readFile("/sys/devices/system/cpu/cpu0/cpufreq/scaling_governor"); }

// The stand-ins' calls from index from on, a worker's command line cut to
// its program name.
std::vector<std::string> jobCalls(size_t from) {
    // rfind(prefix, 0) == 0 is a prefix test. A gpioPoke call stays whole because its pin matters,
    // and any other call is cut at its first space, so "mp4Spool 2 1440 ..." becomes "mp4Spool". A
    // call without a space stays whole, since find returns npos.
    std::vector<std::string> all = camtest::calls(), out;
    for (size_t i = from; i < all.size(); ++i)
        out.push_back(all[i].rfind("gpioPoke ", 0) == 0 ? all[i] : all[i].substr(0, all[i].find(' ')));
    return out;
}

// A full record job's calls, each once and in order: gpioPoke 7 and 5 before the worker, 6 and 8
// after it.
const std::vector<std::string> kRecordStopped = {"gpioPoke 7", "gpioPoke 5", "mp4Spool", "gpioPoke 6", "gpioPoke 8"};

// Quotes, a semicolon, $( ) and backticks in the model text. Cases check that it reaches the Exif
// Model field byte for byte and that /tmp/pwned never appears, so none of it ran as a shell
// command.
const std::string kModel = "0_1.5_\"q\"_'s';$(touch /tmp/pwned)`id`";
// The offset file that stores it.
const std::string kModelConf = "{\"defaultOffset\": \"0_1.5_\\\"q\\\"_'s';$(touch /tmp/pwned)`id`\"}";

TEST_F(JobsTest, PhotoFromTcpAndFromTheButton) {
    writeFile(camera_paths::kOffsetConf, kModelConf);
    writeFile(camera_paths::kCounterConf, "0");
    start();
    Client phone, other;
    ASSERT_TRUE(phone.connected() && other.connected());
    // Waits until the controller logged the second connection, so other is registered before the
    // photo's pushes are sent to every client.
    ASSERT_TRUE(waitFor([&] { return log().find("new client connected2") != std::string::npos; }));

    ASSERT_TRUE(phone.send("{\"cmd\":\"takePhoto\"}\n"));
    // both clients see the photo screen, then the busy photo screen; the
    // reply comes after the pushes and only to the requester
    for (Client* c : {&phone, &other}) {
        EXPECT_EQ(c->readLine(), stateChanged(0));
        EXPECT_EQ(c->readLine(), stateChanged(1));
    }
    EXPECT_EQ(phone.readLine(), reply("takePhotoResult", true));
    for (Client* c : {&phone, &other}) {
        // The photo ends with a stateChanged(0) push to both clients, within 20 seconds.
        EXPECT_EQ(c->readLine(std::chrono::seconds(20)), stateChanged(0)) << log();
    }
    // The counter was 0, so the first photo takes number 1.
    const std::string first = "/sdcard/IMG_000001@3K.pnop";
    ASSERT_TRUE(camtest::exists(first)) << log();
    int w = 0, h = 0;
    ASSERT_TRUE(camtest::jpegSize(first, w, h));
    EXPECT_EQ(w, 2880);
    EXPECT_EQ(h, 1440);
    EXPECT_EQ(shOut("exiv2 -g Exif.Image.Model -Pv '" + first + "' 2>/dev/null"), kModel);
    EXPECT_FALSE(camtest::exists("/tmp/pwned"));
    EXPECT_NE(log().find(" exit from takephoto success"), std::string::npos);
    // The log never shows "prepareOK" and the phone gets nothing more, so photo jobs send no
    // prepareOK.
    EXPECT_EQ(log().find("prepareOK"), std::string::npos);
    EXPECT_TRUE(phone.quiet()) << "no prepareOK for photos";
    EXPECT_TRUE(camtest::called("gpioPoke 7"));
    // Even after a successful photo, gpioPoke 8 is the last recorded call.
    EXPECT_EQ(camtest::calls().back(), "gpioPoke 8");

    // the person: next goes to the record screen, previous back to the
    // photo screen, select takes the next photo
    key("next");
    // Moving to the record screen still pushes state 0; only the log shows the screen changed.
    EXPECT_EQ(other.readLine(), stateChanged(0));
    EXPECT_NE(log().rfind("record video state"), std::string::npos);
    key("prev");
    EXPECT_EQ(other.readLine(), stateChanged(0));
    // Back on the photo screen, select starts a photo: state 1, then 0 when it is done.
    key("select");
    EXPECT_EQ(other.readLine(), stateChanged(1));
    EXPECT_EQ(other.readLine(std::chrono::seconds(20)), stateChanged(0)) << log();
    const std::string second = "/sdcard/IMG_000002@3K.pnop";
    ASSERT_TRUE(camtest::exists(second)) << log();
    EXPECT_EQ(shOut("exiv2 -g Exif.Image.Model -Pv '" + second + "' 2>/dev/null"), kModel);
    // Two photos taken, so the counter file holds "2".
    EXPECT_EQ(readFile(camera_paths::kCounterConf), "2");
    // readUntil skips lines until one matches; a non-empty result shows the phone got the button
    // photo's end push too.
    EXPECT_TRUE(phone.readUntil(stateChanged(0), std::chrono::seconds(2)).size());

    // an offset text with control characters from a client: the photo
    // carries it byte for byte, and it reaches the log escaped only
    const std::string forged = "E20261209 00:00:00.000000 4 fake.cc:1] forged line";
    // The JSON escapes arrive as ESC, newline, tab, DEL and U+009B. U+009B is two bytes in UTF-8,
    // C2 9B, which is why the stored text below holds \xc2\x9b.
    ASSERT_TRUE(phone.send("{\"cmd\":\"setOffset\",\"data\":{\"key\":\"defaultOffset\",\"value\":\"QUJD\\u001b[2K\\n" +
                           forged + "\\t\\u007f\\u009bK\"}}\n"));
    EXPECT_EQ(phone.readUntil("setOffsetResult"), reply("setOffsetResult", true));
    ASSERT_TRUE(phone.send("{\"cmd\":\"takePhoto\"}\n"));
    EXPECT_EQ(phone.readUntil("takePhotoResult"), reply("takePhotoResult", true));
    EXPECT_EQ(phone.readLine(std::chrono::seconds(20)), stateChanged(0)) << log();
    // The third photo is already taken, so putting back the earlier offset file does not change
    // it.
    writeFile(camera_paths::kOffsetConf, kModelConf);
    const std::string third = "/sdcard/IMG_000003@3K.pnop";
    ASSERT_TRUE(camtest::exists(third)) << log();
    const std::string stored = "QUJD\x1b[2K\n" + forged + "\t\x7f\xc2\x9bK";
    EXPECT_EQ(shOut("exiv2 -g Exif.Image.Model -Pv '" + third + "' 2>/dev/null"), stored);
    // In the logged exiv2 command, each control byte is shown as \x with two upper-case hex
    // digits: ESC as \x1B, newline as \x0A, tab as \x09, DEL as \x7F, and U+009B as \xC2\x9B.
    // Printable text is kept, the value sits in double quotes, and the file path follows.
    EXPECT_TRUE(ctl_.waitForOutput("] exiv2 -M \"set Exif.Image.Model QUJD\\x1B[2K\\x0A" + forged +
                                   "\\x09\\x7F\\xC2\\x9BK\" " + third + "\n"))
        << log();
    EXPECT_TRUE(camtest::holdsNoRawControl(log()));
    // The forged text may appear only after an escaped \x0A, never at the start of a real log
    // line.
    EXPECT_EQ(camtest::countOf(log(), "\n" + forged), 0u) << log();
}

// The target of a link, "" when path is no link.
std::string linkTarget(const std::string& path) {
    // readlink does not add a terminator, so the length n builds the string. Targets longer than
    // 256 bytes come back cut, and a missing file or a non-link gives n < 0, hence "".
    char buf[256];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

// Links on the card take their names as files do: the photo and the video
// go to the next free names, never through a link.
TEST_F(JobsTest, MediaNamesHeldByLinksAreSkipped) {
    // Removes link targets left by earlier runs, so the exists checks below reflect only this run.
    for (const char* f : {"/tmp/evil1.jpg", "/tmp/evil2.mp4"}) unlink(f);
    writeFile("/tmp/keep.jpg", "keep");
    // Names 1 and 2 are taken by links, one dangling and one to a real file, and video name 4 by a
    // dangling link. From counter 0 the photo skips 1 and 2 and lands on 3, and the video then
    // skips 4 and lands on 5.
    ASSERT_EQ(symlink("/tmp/evil1.jpg", "/sdcard/IMG_000001@3K.pnop"), 0);
    ASSERT_EQ(symlink("/tmp/keep.jpg", "/sdcard/IMG_000002@3K.pnop"), 0);
    ASSERT_EQ(symlink("/tmp/evil2.mp4", "/sdcard/VID_000004@3K.pnov"), 0);
    start();
    Client phone;
    ASSERT_TRUE(phone.send("{\"cmd\":\"takePhoto\"}\n"));
    EXPECT_EQ(phone.readLine(), stateChanged(0));
    EXPECT_EQ(phone.readLine(), stateChanged(1));
    EXPECT_EQ(phone.readLine(), reply("takePhotoResult", true));
    EXPECT_EQ(phone.readLine(std::chrono::seconds(20)), stateChanged(0)) << log();
    EXPECT_NE(log().find(" exit from takephoto success"), std::string::npos) << log();
    int w = 0, h = 0;
    // The photo is a real JPEG at number 3.
    EXPECT_TRUE(camtest::jpegSize("/sdcard/IMG_000003@3K.pnop", w, h)) << log();
    EXPECT_EQ(w, 2880);
    // Neither link was written through: the dangling target was not created, and the kept file is
    // unchanged.
    EXPECT_FALSE(camtest::exists("/tmp/evil1.jpg"));
    EXPECT_EQ(readFile("/tmp/keep.jpg"), "keep");
    EXPECT_EQ(linkTarget("/sdcard/IMG_000001@3K.pnop"), "/tmp/evil1.jpg");
    EXPECT_EQ(linkTarget("/sdcard/IMG_000002@3K.pnop"), "/tmp/keep.jpg");

    ASSERT_TRUE(phone.send("{\"cmd\":\"startRecord\"}\n"));
    EXPECT_EQ(phone.readUntil("startRecordResult"), reply("startRecordResult", true));
    EXPECT_EQ(phone.readUntil("prepareOK"), camtest::prepareOK(2));
    // The recorder got VID_000005, past the linked name 4.
    EXPECT_TRUE(camtest::called("mp4Spool 2 1440 1440 20000000 0 /sdcard/VID_000005@3K.pnov h 100 100 100"))
        << ::testing::PrintToString(camtest::calls());
    ASSERT_TRUE(phone.send("{\"cmd\":\"stopRecord\"}\n"));
    EXPECT_EQ(phone.readUntil("stopRecordResult"), reply("stopRecordResult", true));
    EXPECT_EQ(phone.readUntil("stateChanged"), stateChanged(0));
    EXPECT_TRUE(camtest::exists("/sdcard/VID_000005@3K.pnov"));
    EXPECT_FALSE(camtest::exists("/tmp/evil2.mp4"));
    EXPECT_EQ(linkTarget("/sdcard/VID_000004@3K.pnov"), "/tmp/evil2.mp4");
    // The counter ends at the last name used, 5.
    EXPECT_EQ(readFile(camera_paths::kCounterConf), "5");
}

TEST_F(JobsTest, LensFailureAndUnwritableCardOpenThePhotoErrorScreen) {
    start();
    Client phone;
    // Makes the device's reads fail.
    sh("vcam-devctl fault all eio -1");
    // Registers the error line the controller will log for the lens failure.
    camtest::expectErrorLine("camera err: unable to read camera");
    ASSERT_TRUE(phone.send("{\"cmd\":\"takePhoto\"}\n"));
    EXPECT_EQ(phone.readLine(), stateChanged(0));
    EXPECT_EQ(phone.readLine(), stateChanged(1));
    EXPECT_EQ(phone.readLine(), reply("takePhotoResult", true));
    // State 10 is pushed when the worker fails, allowed 30 seconds.
    EXPECT_EQ(phone.readLine(std::chrono::seconds(30)), stateChanged(10)) << log();
    EXPECT_NE(log().find("exit from takephoto abnormally"), std::string::npos);
    EXPECT_TRUE(camtest::waitForIcon(65)) << "code 5: the common error picture";
    // the job LED blinks fast in colour 1 on the error screen
    size_t mark = camtest::ledLogSize();
    // Only LED writes after mark count. At least two writes of each of the two byte values show
    // the LED switching on and off.
    EXPECT_TRUE(waitFor([&] {
        std::string led = ledWrites(0, mark);
        return camtest::countOf(led, "\x11") >= 2 && camtest::countOf(led, "\x10") >= 2;
    })) << ledWrites(0, mark);
    // the error screen is busy: no photo until select leads back
    ASSERT_TRUE(phone.send("{\"cmd\":\"takePhoto\"}\n"));
    // The error screen counts as busy, so a photo is refused until select.
    EXPECT_EQ(phone.readLine(), refusal("takePhotoResult", "camera in use"));
    key("select");
    EXPECT_EQ(phone.readLine(), stateChanged(0));
    // back at rest: LED 0 steady and dark (no access point); once two dark
    // writes follow each other the blinking has stopped
    EXPECT_TRUE(waitFor([] {
        std::string led = ledWrites(0);
        return led.size() >= 2 && led.compare(led.size() - 2, 2, "\x10\x10") == 0;
    }));
    mark = camtest::ledLogSize();
    EXPECT_TRUE(waitFor([&] { return ledWrites(0, mark).size() >= 2; }));
    EXPECT_EQ(ledWrites(0, mark).find_first_not_of('\x10'), std::string::npos) << ledWrites(0, mark);
    // Lifts the lens fault so that the next failure comes only from the card.
    sh("vcam-devctl clear all");

    // a card folder the worker cannot write into: status 3
    ASSERT_EQ(chmod("/sdcard", 0555), 0);
    camtest::expectErrorLine("create jpeg file err: Permission denied");
    ASSERT_TRUE(phone.send("{\"cmd\":\"takePhoto\"}\n"));
    EXPECT_EQ(phone.readLine(), stateChanged(0));
    EXPECT_EQ(phone.readLine(), stateChanged(1));
    EXPECT_EQ(phone.readLine(), reply("takePhotoResult", true));
    EXPECT_EQ(phone.readLine(std::chrono::seconds(30)), stateChanged(10)) << log();
    // A different icon, 61, for the worker's status 3.
    EXPECT_TRUE(camtest::waitForIcon(61)) << "code 3: the picture of its own";
    chmod("/sdcard", 0755);
    key("select");
    EXPECT_EQ(phone.readLine(), stateChanged(0));
    // The failed job still ends with gpioPoke 8 as the last call.
    EXPECT_EQ(camtest::calls().back(), "gpioPoke 8");
}

TEST_F(JobsTest, RecordWithStateAndStop) {
    start();
    Client phone, other;
    // Segments of 1.5 seconds in this case.
    sh("vcam-standin mp4Spool segment_seconds=1.5");
    // The request gives recordWidth and bitrate; the check below shows only the bitrate is used.
    ASSERT_TRUE(phone.send("{\"cmd\":\"startRecord\",\"data\":{\"recordWidth\":1920,\"bitrate\":8000000}}\n"));
    for (Client* c : {&phone, &other}) EXPECT_EQ(c->readLine(), stateChanged(2));
    EXPECT_EQ(phone.readLine(), reply("startRecordResult", true));
    // prepareOK goes to both clients, after the requester's reply.
    for (Client* c : {&phone, &other}) EXPECT_EQ(c->readLine(), camtest::prepareOK(2));
    // one push a second with growing size and duration
    std::string a = other.readUntil("recordState");
    EXPECT_NE(a.find("\"duration\":1}"), std::string::npos) << a;
    std::string b = other.readUntil("recordState");
    EXPECT_NE(b.find("\"duration\":2}"), std::string::npos) << b;
    std::string c = other.readUntil("recordState");
    EXPECT_NE(c.find("\"duration\":3}"), std::string::npos) << c;
    // The phone catches up to the same push, skipping the lines before it.
    EXPECT_TRUE(phone.readUntil("\"duration\":3}").size());
    // mark is 0 because SetUp cleared the calls, so jobCalls covers the whole case.
    size_t mark = 0;
    // recordWidth alone does not count: the configured size, the given bitrate
    EXPECT_TRUE(camtest::called("mp4Spool 2 1440 1440 8000000 0 /sdcard/VID_000001@3K.pnov h 100 100 100"))
        << ::testing::PrintToString(camtest::calls());
    // The governor is raised while the recording runs.
    EXPECT_EQ(readFile("/sys/devices/system/cpu/cpu0/cpufreq/scaling_governor"), "performance\n");

    // start commands are refused while recording
    ASSERT_TRUE(
        phone.send("{\"cmd\":\"startRecord\"}\n{\"cmd\":\"startLive\"}\n{\"cmd\":\"startPreview\"}\n"
                   "{\"cmd\":\"startRecordPreview\"}\n{\"cmd\":\"takePhoto\"}\n"
                   "{\"cmd\":\"stopLive\"}\n{\"cmd\":\"stopPreview\"}\n{\"cmd\":\"stopRecordPreview\"}\n"
                   "{\"cmd\":\"realtimeSnapshot\"}\n"));
    EXPECT_EQ(phone.readUntil("startRecordResult"), refusal("startRecordResult", "camera in use"));
    EXPECT_EQ(phone.readUntil("startLiveResult"), refusal("startLiveResult", "camera in use"));
    EXPECT_EQ(phone.readUntil("startPreviewResult"), refusal("startPreviewResult", "camera in use"));
    EXPECT_EQ(phone.readUntil("startRecordPreviewResult"), refusal("startRecordPreviewResult", "camera in use"));
    EXPECT_EQ(phone.readUntil("takePhotoResult"), refusal("takePhotoResult", "camera in use"));
    EXPECT_EQ(phone.readUntil("stopLiveResult"), refusal("stopLiveResult", "not on live"));
    EXPECT_EQ(phone.readUntil("stopPreviewResult"), refusal("stopPreviewResult", "not on preview"));
    EXPECT_EQ(phone.readUntil("stopRecordPreviewResult"), refusal("stopRecordPreviewResult", "not on preview"));
    // The snapshot refusal carries the exact text shown.
    EXPECT_EQ(phone.readUntil("realtimeSnapshotResult"), refusal("realtimeSnapshotResult", "fuck"));

    ASSERT_TRUE(phone.send("{\"cmd\":\"stopRecord\"}\n"));
    EXPECT_EQ(phone.readUntil("stopRecordResult"), reply("stopRecordResult", true));
    EXPECT_EQ(other.readUntil("stateChanged"), stateChanged(0));
    EXPECT_EQ(phone.readUntil("stateChanged"), stateChanged(0));
    EXPECT_NE(log().find(" exit from record success"), std::string::npos);
    // The stop lowers the governor again.
    EXPECT_EQ(readFile("/sys/devices/system/cpu/cpu0/cpufreq/scaling_governor"), "ondemand\n");
    auto calls = camtest::calls();
    // The last two calls are gpioPoke 6, then 8.
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls.back(), "gpioPoke 8");
    EXPECT_EQ(calls[calls.size() - 2], "gpioPoke 6") << ::testing::PrintToString(calls);
    // the stop's calls, each once, in their order: fan off before the pins go back
    std::vector<std::string> job = jobCalls(mark);
    // Drops everything before the first gpioPoke 7. If 7 was never called, find returns end(), the
    // erase empties the list, and the comparison fails.
    job.erase(job.begin(), std::find(job.begin(), job.end(), "gpioPoke 7"));
    EXPECT_EQ(job, kRecordStopped);
    EXPECT_TRUE(camtest::exists("/sdcard/VID_000001@3K.pnov"));
    // no record tick after the stop
    EXPECT_EQ(phone.readUntil("recordState", std::chrono::milliseconds(1500)), "");
    ASSERT_TRUE(phone.send("{\"cmd\":\"stopRecord\"}\n"));
    // A second stop is refused, since no recording remains.
    EXPECT_EQ(phone.readLine(), refusal("stopRecordResult", "not on recording video"));

    // a recorder that ends in the middle of its last line, a short one or
    // one past the bound: the rest goes with it, and the next recorder's
    // "prepare" stands alone
    camtest::expectErrorLine("fifo line too long, dropped");
    // A label for the failure messages, plus the controls for the worker's ending output.
    struct Tail {
        const char* what;
        const char* controls;
    };
    // "short" ends on 18 bytes of an unfinished JSON line. "70 KiB" repeats 10 bytes 7168 times,
    // 71680 bytes, past the line bound. After each, a fresh recorder's prepareOK and recordState
    // must arrive, so the leftover bytes did not join its first line.
    for (const Tail& t :
         {Tail{"short", "'end_text={\"cmd\":\"segmentFin'"}, Tail{"70 KiB", "end_text=0123456789 end_repeat=7168"}}) {
        sh(std::string("vcam-standin mp4Spool ") + t.controls);
        ASSERT_TRUE(phone.send("{\"cmd\":\"startRecord\"}\n"));
        EXPECT_EQ(phone.readUntil("prepareOK"), camtest::prepareOK(2)) << t.what;
        ASSERT_TRUE(phone.send("{\"cmd\":\"stopRecord\"}\n"));
        EXPECT_EQ(phone.readUntil("stateChanged"), stateChanged(0)) << t.what;
        sh("vcam-standin --clear mp4Spool");
        ASSERT_TRUE(phone.send("{\"cmd\":\"startRecord\"}\n"));
        EXPECT_EQ(phone.readUntil("prepareOK"), camtest::prepareOK(2)) << t.what << log();
        EXPECT_NE(phone.readUntil("recordState"), "") << t.what;
        ASSERT_TRUE(phone.send("{\"cmd\":\"stopRecord\"}\n"));
        EXPECT_EQ(phone.readUntil("stopRecordResult"), reply("stopRecordResult", true)) << t.what;
        EXPECT_EQ(phone.readUntil("stateChanged"), stateChanged(0)) << t.what;
    }
    // The 18 is the length of {"cmd":"segmentFin. The unfinished-line message appears only once,
    // so the long case was dropped as too long, not as unfinished.
    EXPECT_EQ(camtest::countOf(log(), "fifo line left unfinished by the ended worker, dropped 18 bytes"), 1u) << log();
    EXPECT_EQ(camtest::countOf(log(), "fifo line left unfinished by the ended worker"), 1u);
    EXPECT_EQ(camtest::countOf(log(), "fifo line too long, dropped"), 1u);
    // Five successful exits: the first recording plus two per ending case.
    EXPECT_EQ(camtest::countOf(log(), " exit from record success"), 5u);
}

TEST_F(JobsTest, RecordFromTheButtonStopsWhenTheCardGoes) {
    start();
    Client phone;
    // Select on the idle screen starts a recording.
    key("select");
    EXPECT_EQ(phone.readLine(), stateChanged(2));
    EXPECT_EQ(phone.readLine(), camtest::prepareOK(2));
    EXPECT_TRUE(phone.readUntil("\"duration\":1}").size());
    // Removing the card pushes SDCardIsInsert false and ends the recording, which still logs a
    // successful exit.
    card("remove");
    EXPECT_EQ(phone.readUntil("SDCardIsInsert"),
              "{\"type\":\"SDCardIsInsert\",\"code\":true,\"data\":{\"isInsert\":false,\"isSupported\":true}}");
    EXPECT_EQ(phone.readUntil("stateChanged"), stateChanged(0));
    EXPECT_NE(log().find("exit due to sdcard reject"), std::string::npos);
    EXPECT_NE(log().find(" exit from record success"), std::string::npos);
    // without a card nothing starts
    ASSERT_TRUE(phone.send("{\"cmd\":\"takePhoto\"}\n{\"cmd\":\"startRecord\"}\n{\"cmd\":\"realtimeSnapshot\"}\n"));
    EXPECT_EQ(phone.readLine(), refusal("takePhotoResult", "sdcard not insert"));
    EXPECT_EQ(phone.readLine(), refusal("startRecordResult", "sdcard not insert"));
    EXPECT_EQ(phone.readLine(), refusal("realtimeSnapshotResult", "sdcard not insert"));
    key("select");
    // With no card, select starts nothing and pushes nothing for 2.5 seconds.
    EXPECT_TRUE(phone.quiet(std::chrono::milliseconds(2500))) << "select without a card only redraws";
    card("insert");
    EXPECT_EQ(phone.readLine(),
              "{\"type\":\"SDCardIsInsert\",\"code\":true,\"data\":{\"isInsert\":true,\"isSupported\":true}}");
    key("select");
    EXPECT_EQ(phone.readLine(), stateChanged(2));
    EXPECT_EQ(phone.readLine(), camtest::prepareOK(2));
    // Two presses in one call; the recording must be back at state 0 afterwards.
    key("select select");
    EXPECT_EQ(phone.readUntil("stateChanged"), stateChanged(0)) << log();
    // Two recordings in this case, both ended as a success.
    EXPECT_EQ(camtest::countOf(log(), " exit from record success"), 2u);
}

// A recorder that ignores SIGINT: the stop alarm (fired here at once instead
// of after its 15 seconds) kills it, and the stop still counts as a success.
TEST_F(JobsTest, RecorderIgnoringTheStopIsKilledByTheAlarm) {
    start();
    Client phone;
    // This recorder ignores SIGINT, so the stop cannot end it.
    sh("vcam-standin mp4Spool ignore_sigint=1");
    ASSERT_TRUE(phone.send("{\"cmd\":\"startRecord\"}\n"));
    EXPECT_EQ(phone.readLine(), stateChanged(2));
    EXPECT_EQ(phone.readLine(), reply("startRecordResult", true));
    EXPECT_TRUE(phone.readUntil("\"duration\":1}").size());
    ASSERT_TRUE(phone.send("{\"cmd\":\"stopRecord\"}\n"));
    EXPECT_EQ(phone.readUntil("stopRecordResult"), reply("stopRecordResult", true));
    key("select");  // a second stop changes nothing
    // Waits for the controller to log the button press, so the second stop has been handled before
    // the checks below.
    ASSERT_TRUE(waitFor([&] { return log().find("button pressed ") != std::string::npos; })) << log();
    // The stop's gpioPoke 6 has already run, yet no state change arrives, since the recorder still
    // runs.
    EXPECT_TRUE(camtest::called("gpioPoke 6"));
    EXPECT_EQ(phone.readUntil("stateChanged", std::chrono::milliseconds(500)), "") << "the recorder ignored the stop";
    // SIGALRM to the controller fires the stop alarm now; the log names the state type, 2 here.
    kill(ctl_.pid, SIGALRM);
    EXPECT_EQ(phone.readUntil("stateChanged"), stateChanged(0)) << log();
    EXPECT_NE(log().find("sig alarm!!!!!!!!!!!!!!!!! state type 2"), std::string::npos);
    EXPECT_NE(log().find(" exit from record success"), std::string::npos);
    EXPECT_EQ(readFile("/sys/devices/system/cpu/cpu0/cpufreq/scaling_governor"), "ondemand\n");
    // lowered by the stop, and only there
    std::vector<std::string> job = jobCalls(0);
    job.erase(job.begin(), std::find(job.begin(), job.end(), "gpioPoke 7"));
    EXPECT_EQ(job, kRecordStopped);
}

// Whatever raised the CPU governor and the fan for a recording or stream
// lowers them when its worker is gone without a stop: ended by itself,
// killed, or never started.
TEST_F(JobsTest, WorkerGoneWithoutItsStopGivesTheCpuAndFanBack) {
    start();
    Client phone;
    // The worker to end, the command that starts it, and the state its start pushes.
    struct Ended {
        const char* worker;
        const char* start;
        int mode;
    };
    for (const Ended& e : {Ended{"mp4Spool", "startRecord", 2}, Ended{"realTimeStillGrab", "startLive", 3}}) {
        size_t mark = camtest::calls().size();
        // The worker ends by itself after 1 second with status 0.
        sh(std::string("vcam-standin ") + e.worker + " end_after=1 end_code=0");
        ASSERT_TRUE(phone.send(std::string("{\"cmd\":\"") + e.start + "\"}\n"));
        EXPECT_EQ(phone.readLine(), stateChanged(e.mode));
        EXPECT_EQ(phone.readUntil("prepareOK"), camtest::prepareOK(e.mode));
        EXPECT_EQ(governor(), "performance\n");
        // Whatever state the worker's end pushes is kept, since either the idle screen or an error
        // screen is accepted.
        std::string left = phone.readUntil("stateChanged");
        EXPECT_NE(left, "") << e.start << log();
        EXPECT_EQ(governor(), "ondemand\n") << e.start;
        // The governor and the calls are back without any stop: 7 and 5 before, 6 and 8 after the
        // worker.
        EXPECT_EQ(jobCalls(mark),
                  (std::vector<std::string>{"gpioPoke 7", "gpioPoke 5", e.worker, "gpioPoke 6", "gpioPoke 8"}))
            << e.start;
        sh(std::string("vcam-standin --clear ") + e.worker);
        // If the end led to an error screen, select returns to idle before the next round.
        if (left != stateChanged(0)) {
            key("select");
            EXPECT_EQ(phone.readUntil("stateChanged"), stateChanged(0)) << e.start;
        }
    }

    // killed from outside (the out-of-memory killer)
    size_t mark = camtest::calls().size();
    ASSERT_TRUE(phone.send("{\"cmd\":\"startRecord\"}\n"));
    EXPECT_EQ(phone.readUntil("prepareOK"), camtest::prepareOK(2));
    pid_t recorder = workerPid("mp4Spool");
    ASSERT_GT(recorder, 0) << log();
    // SIGKILL cannot be caught, so the recorder ends at once and without a stop.
    ASSERT_EQ(kill(recorder, SIGKILL), 0);
    EXPECT_NE(phone.readUntil("stateChanged"), "") << log();
    EXPECT_EQ(governor(), "ondemand\n");
    EXPECT_EQ(jobCalls(mark), kRecordStopped);
    key("select");
    EXPECT_EQ(phone.readUntil("stateChanged"), stateChanged(0));

    // stopped from outside while the controller is held up (as by the pin
    // calls of a stop): its lines and its end wait together, and every line
    // it wrote before it ended still reaches the recording
    const std::string snapshot =
        "{\"cmd\":\"snapshot\",\"data\":{\"process\":\"mp4Spool\",\"filename\":\"/sdcard/last.jpg\"}}";
    // 200 lines, each a snapshot command to the controller.
    const size_t kLines = 200;  // more than one read of the pipe takes
    sh("vcam-standin mp4Spool 'end_text=" + snapshot + "\\n' end_repeat=" + std::to_string(kLines));
    ASSERT_TRUE(phone.send("{\"cmd\":\"startRecord\"}\n"));
    EXPECT_EQ(phone.readUntil("prepareOK"), camtest::prepareOK(2));
    recorder = workerPid("mp4Spool");
    ASSERT_GT(recorder, 0) << log();
    // With the controller stopped, the recorder's end and its pipe output wait together. isZombie
    // shows the recorder ended but was not yet reaped.
    ASSERT_EQ(kill(ctl_.pid, SIGSTOP), 0);
    kill(recorder, SIGINT);
    bool ended = waitFor([&] { return camtest::isZombie(recorder); });
    // SIGCONT comes before the ASSERT, so a failed wait does not leave the controller stopped.
    kill(ctl_.pid, SIGCONT);
    ASSERT_TRUE(ended);
    EXPECT_EQ(phone.readUntil("stateChanged"), stateChanged(10)) << log();
    const std::string pushed = "{\"type\":\"snapshot\",\"code\":true,\"data\":{\"path\":\"/sdcard/last.jpg\"}}";
    // skipped() holds the lines readUntil passed over. Every one of the 200 snapshot commands is
    // pushed as a snapshot result.
    EXPECT_EQ(static_cast<size_t>(std::count(phone.skipped().begin(), phone.skipped().end(), pushed)), kLines) << log();
    EXPECT_EQ(camtest::countOf(log(), "fifo line left unfinished"), 0u);
    sh("vcam-standin --clear mp4Spool");
    key("select");
    EXPECT_EQ(phone.readUntil("stateChanged"), stateChanged(0));

    // a recorder that cannot be executed (a link to itself)
    camtest::usePrivateBin();
    ASSERT_EQ(symlink("mp4Spool", "/tmp/bin/mp4Spool"), 0);
    ASSERT_EQ(kill(ctl_.pid, SIGINT), 0);
    ASSERT_EQ(ctl_.wait(), 0);
    // The controller is restarted so that it runs with the new PATH.
    start();  // on the new PATH
    Client again;
    mark = camtest::calls().size();
    camtest::expectErrorLine("start mp4Spool failed");
    camtest::expectErrorLine("record not started");
    ASSERT_TRUE(again.send("{\"cmd\":\"startRecord\"}\n"));
    // The failed start is refused with "start failed".
    EXPECT_EQ(again.readUntil("startRecordResult"), refusal("startRecordResult", "start failed")) << log();
    unlink("/tmp/bin/mp4Spool");
    EXPECT_EQ(governor(), "ondemand\n");
    // The calls show no worker, yet the governor and the pins are put back: 7 and 5, then 6 and 8.
    EXPECT_EQ(jobCalls(mark), (std::vector<std::string>{"gpioPoke 7", "gpioPoke 5", "gpioPoke 6", "gpioPoke 8"}));
}

TEST_F(JobsTest, LiveWithClockPushesAndStop) {
    start();
    Client phone, other;
    // Later calls are counted from mark onward.
    size_t mark = camtest::calls().size();
    ASSERT_TRUE(phone.send("{\"cmd\":\"startLive\",\"data\":{\"width\":1920,\"height\":1080}}\n"));
    for (Client* c : {&phone, &other}) EXPECT_EQ(c->readLine(), stateChanged(3));
    EXPECT_EQ(phone.readLine(), reply("startLiveResult", true));
    for (Client* c : {&phone, &other}) EXPECT_EQ(c->readLine(), camtest::prepareOK(3));
    // While live, other gets a VRState push each second, with durations 1 and 2.
    EXPECT_EQ(other.readLine(), "{\"type\":\"VRState\",\"code\":true,\"data\":{\"duration\":1}}");
    EXPECT_EQ(other.readLine(), "{\"type\":\"VRState\",\"code\":true,\"data\":{\"duration\":2}}");
    // without a bitrate all three come from the configuration
    EXPECT_TRUE(
        camtest::called("realTimeStillGrab 2 true 960 960 rtmp://127.0.0.1/live/panorbit 4000000 0 h 1 100 100 100"));
    // stopRecord is refused while live; the stopLive after it is accepted.
    ASSERT_TRUE(phone.send("{\"cmd\":\"stopRecord\"}\n{\"cmd\":\"stopLive\"}\n"));
    EXPECT_EQ(phone.readUntil("stopRecordResult"), refusal("stopRecordResult", "not on recording video"));
    EXPECT_EQ(phone.readUntil("stopLiveResult"), reply("stopLiveResult", true));
    EXPECT_EQ(other.readUntil("stateChanged"), stateChanged(0));
    EXPECT_NE(log().find("exit from live success"), std::string::npos);
    EXPECT_EQ(jobCalls(mark),
              (std::vector<std::string>{"gpioPoke 7", "gpioPoke 5", "realTimeStillGrab", "gpioPoke 6", "gpioPoke 8"}));
    EXPECT_EQ(governor(), "ondemand\n");
    // No VRState push comes within 1.5 seconds after the stop.
    EXPECT_EQ(other.readUntil("VRState", std::chrono::milliseconds(1500)), "");

    // a worker that ignores the stop: the alarm's force-quit ends it
    sh("vcam-standin realTimeStillGrab ignore_sigint=1");
    ASSERT_TRUE(phone.send("{\"cmd\":\"startLive\",\"data\":{\"width\":1920,\"height\":1080,\"bitrate\":1}}\n"));
    EXPECT_EQ(phone.readUntil("startLiveResult"), reply("startLiveResult", true));
    // waitFor is used because the call appears some time after the reply.
    EXPECT_TRUE(waitFor([] {
        return camtest::called("realTimeStillGrab 2 true 1920 1200 rtmp://127.0.0.1/live/panorbit 1 0 h 1 100 100 100");
    })) << ::testing::PrintToString(camtest::calls());
    EXPECT_EQ(phone.readUntil("prepareOK"), camtest::prepareOK(3));
    key("select");
    // Select stops the live job. The success count stays at 1 until the alarm below ends the
    // worker.
    ASSERT_TRUE(waitFor(
        [&] { return camtest::countOf(log(), "exit from live success") == 1 && camtest::called("gpioPoke 6"); }));
    EXPECT_TRUE(phone.quiet(std::chrono::milliseconds(500)) ||
                phone.readUntil("stateChanged", std::chrono::milliseconds(500)).empty());
    // The alarm ends the worker; only then does state 0 arrive and the success count reach 2.
    kill(ctl_.pid, SIGALRM);
    EXPECT_EQ(phone.readUntil("stateChanged"), stateChanged(0)) << log();
    EXPECT_EQ(camtest::countOf(log(), "exit from live success"), 2u);
}

TEST_F(JobsTest, PreviewsWithSnapshots) {
    start();
    Client phone, other;
    ASSERT_TRUE(phone.send("{\"cmd\":\"startPreview\"}\n"));
    // The preview pushes state 9 to both clients.
    for (Client* c : {&phone, &other}) EXPECT_EQ(c->readLine(), stateChanged(9));
    EXPECT_EQ(phone.readLine(), reply("startPreviewResult", true));
    for (Client* c : {&phone, &other}) EXPECT_EQ(c->readLine(), camtest::prepareOK(9));
    EXPECT_TRUE(
        camtest::called("realTimeStillGrab 2 false 960 960 rtmp://127.0.0.1/live/preview 2000000 0 h 2 100 100 100"));
    // The fifo log must show sharpness set to 0 once for each of indices 0 and 1.
    ASSERT_TRUE(waitFor([] {
        std::string f = readFile("/.vcam/fifo.log");
        return camtest::countOf(f,
                                "{\"cmd\":\"setCameraProperty\",\"data\":{\"index\":0,\"property\":\"sharpness\","
                                "\"val\":0}}") == 1 &&
               camtest::countOf(f,
                                "{\"cmd\":\"setCameraProperty\",\"data\":{\"index\":1,\"property\":\"sharpness\","
                                "\"val\":0}}") == 1;
    }));
    // Counter 41, so the snapshot below is number 42.
    writeFile(camera_paths::kCounterConf, "41");
    ASSERT_TRUE(phone.send("{\"cmd\":\"realtimeSnapshot\"}\n{\"cmd\":\"stopRecordPreview\"}\n"));
    // The stop's refusal comes before the snapshot's result, which arrives later.
    EXPECT_EQ(phone.readLine(), refusal("stopRecordPreviewResult", "not on preview"));
    const std::string snap =
        "{\"type\":\"realtimeSnapshotResult\",\"code\":true,\"data\":{\"path\":"
        "\"/sdcard/IMG_000042@2K.pnop\"}}";
    EXPECT_EQ(phone.readLine(), snap);
    // The snapshot result is pushed to both clients.
    EXPECT_EQ(other.readLine(), snap);
    EXPECT_TRUE(camtest::exists("/sdcard/IMG_000042@2K.pnop"));
    sh("vcam-standin realTimeStillGrab snapshot=fail");
    ASSERT_TRUE(other.send("{\"cmd\":\"realtimeSnapshot\"}\n"));
    // The failure is sent to the phone too, although other asked for it.
    EXPECT_EQ(phone.readLine(), "{\"type\":\"realtimeSnapshotResult\",\"code\":false,\"what\":\"snapshot failed\"}");
    ASSERT_TRUE(phone.send("{\"cmd\":\"stopPreview\"}\n"));
    EXPECT_EQ(phone.readLine(), reply("stopPreviewResult", true));
    EXPECT_EQ(phone.readLine(), stateChanged(0));
    EXPECT_NE(log().find(" exit from realtimeTakePhoto success"), std::string::npos);

    ASSERT_TRUE(phone.send("{\"cmd\":\"startRecordPreview\"}\n"));
    // The record preview pushes state 11.
    EXPECT_EQ(phone.readLine(), stateChanged(11));
    EXPECT_EQ(phone.readLine(), reply("startRecordPreviewResult", true));
    EXPECT_EQ(phone.readLine(), camtest::prepareOK(11));
    ASSERT_TRUE(
        phone.send("{\"cmd\":\"realtimeSnapshot\"}\n{\"cmd\":\"stopPreview\"}\n"
                   "{\"cmd\":\"takeGainPhoto\"}\n{\"cmd\":\"stopRecordPreview\"}\n"));
    EXPECT_EQ(phone.readLine(), refusal("realtimeSnapshotResult", "fuck"));
    EXPECT_EQ(phone.readLine(), refusal("stopPreviewResult", "not on preview"));
    // takeGainPhoto answers nothing; the next command is answered
    EXPECT_EQ(phone.readLine(), reply("stopRecordPreviewResult", true));
    EXPECT_EQ(phone.readLine(), stateChanged(0));
    // takeGainPhoto never starts its worker.
    EXPECT_FALSE(camtest::called("gainStillGrab"));

    // a worker that ends by itself is a failure, whatever its status
    sh("vcam-standin realTimeStillGrab end_after=0.5 end_code=0");
    ASSERT_TRUE(phone.send("{\"cmd\":\"startPreview\"}\n"));
    EXPECT_EQ(phone.readLine(), stateChanged(9));
    EXPECT_EQ(phone.readUntil("stateChanged"), stateChanged(10));
    EXPECT_NE(log().find("exit from realtimeTakePhoto abnormally"), std::string::npos);
    key("select");
    EXPECT_EQ(phone.readLine(), stateChanged(0));
}

TEST_F(JobsTest, IdleRefusals) {
    start();
    Client phone;
    // Seven commands on idle; takeGainPhoto gets no answer, so heartTest's reply follows the
    // snapshot refusal.
    ASSERT_TRUE(
        phone.send("{\"cmd\":\"stopRecord\"}\n{\"cmd\":\"stopLive\"}\n{\"cmd\":\"stopPreview\"}\n"
                   "{\"cmd\":\"stopRecordPreview\"}\n{\"cmd\":\"realtimeSnapshot\"}\n"
                   "{\"cmd\":\"takeGainPhoto\"}\n{\"cmd\":\"heartTest\"}\n"));
    EXPECT_EQ(phone.readLine(), refusal("stopRecordResult", "not on recording video"));
    EXPECT_EQ(phone.readLine(), refusal("stopLiveResult", "not on live"));
    EXPECT_EQ(phone.readLine(), refusal("stopPreviewResult", "not on preview"));
    EXPECT_EQ(phone.readLine(), refusal("stopRecordPreviewResult", "not on preview"));
    EXPECT_EQ(phone.readLine(), refusal("realtimeSnapshotResult", "fuck"));
    EXPECT_EQ(phone.readLine(), reply("heartTestResult", true));
}

// A photo worker ended by a signal (the out-of-memory killer's SIGKILL, a
// SIGTERM) took no photo: the photo error screen, never the success. The
// lenses run slowly here, so the worker is still at work when it is killed.
TEST_F(JobsTest, PhotoWorkerEndedBySignalIsAFailure) {
    start();
    Client phone;
    // The device clock runs slowly, so the worker is still busy when the signal reaches it.
    sh("vcam-devctl clock run 0.01");
    camtest::expectErrorLine("takephoto ended by signal ");
    for (int sig : {SIGTERM, SIGKILL}) {
        pid_t worker = photoUnderWay(phone);
        ASSERT_GT(worker, 0) << log();
        ASSERT_EQ(kill(worker, sig), 0) << sig;
        EXPECT_EQ(phone.readLine(std::chrono::seconds(20)), stateChanged(10)) << sig << log();
        EXPECT_NE(log().find("takephoto ended by signal " + std::to_string(sig)), std::string::npos) << log();
        // The log accumulates, so the failure count is 1 after SIGTERM and 2 after SIGKILL.
        EXPECT_EQ(camtest::countOf(log(), "exit from takephoto abnormally"), sig == SIGTERM ? 1u : 2u);
        EXPECT_EQ(log().find(" exit from takephoto success"), std::string::npos) << sig;
        EXPECT_TRUE(camtest::waitForIcon(65)) << sig;
        // Neither photo finished, so number 1 never appears.
        EXPECT_FALSE(camtest::exists("/sdcard/IMG_000001@3K.pnop")) << sig;
        EXPECT_EQ(camtest::calls().back(), "gpioPoke 8") << sig;
        key("select");
        EXPECT_EQ(phone.readLine(), stateChanged(0)) << sig;
    }
}

// A photo worker that hangs (stopped here) holds the busy photo screen only
// until the photo's time limit: the alarm then kills it and the error
// screen comes. The alarm is fired at once instead of after its 30 seconds.
TEST_F(JobsTest, HangingPhotoWorkerIsKilledAtTheTimeLimit) {
    start();
    Client phone, other;
    sh("vcam-devctl clock run 0.01");
    pid_t worker = photoUnderWay(phone);
    ASSERT_GT(worker, 0) << log();
    // SIGSTOP keeps the worker from ending by itself.
    ASSERT_EQ(kill(worker, SIGSTOP), 0);
    // While the worker hangs, other's photo and record requests are refused as busy.
    ASSERT_TRUE(other.send("{\"cmd\":\"takePhoto\"}\n{\"cmd\":\"startRecord\"}\n"));
    EXPECT_EQ(other.readUntil("takePhotoResult"), refusal("takePhotoResult", "camera in use"));
    EXPECT_EQ(other.readUntil("startRecordResult"), refusal("startRecordResult", "camera in use"));
    camtest::expectErrorLine("take photo not done in 30 s, worker killed");
    camtest::expectErrorLine("takephoto ended by signal 9");
    // The alarm fires now instead of after the photo's 30-second limit; the log names state type
    // 1.
    kill(ctl_.pid, SIGALRM);
    EXPECT_EQ(phone.readLine(std::chrono::seconds(20)), stateChanged(10)) << log();
    EXPECT_NE(log().find("sig alarm!!!!!!!!!!!!!!!!! state type 1"), std::string::npos);
    EXPECT_NE(log().find("take photo not done in 30 s, worker killed"), std::string::npos) << log();
    EXPECT_NE(log().find("takephoto ended by signal 9"), std::string::npos) << log();
    EXPECT_EQ(log().find(" exit from takephoto success"), std::string::npos);
    // kill(pid, 0) fails once the killed worker has been reaped.
    EXPECT_TRUE(waitFor([&] { return kill(worker, 0) != 0; })) << "reaped";
    EXPECT_TRUE(camtest::waitForIcon(65));
    key("select");
    EXPECT_EQ(phone.readLine(), stateChanged(0));
    // an alarm on the idle screen does nothing
    kill(ctl_.pid, SIGALRM);
    EXPECT_TRUE(waitFor([&] { return log().find("sig alarm!!!!!!!!!!!!!!!!! state type 0") != std::string::npos; }));
    EXPECT_TRUE(phone.quiet());
}

// SIGTERM, as an init system sends it at power-off, ends the controller as
// SIGINT does: the recording is stopped, status 0, no crash report.
TEST_F(JobsTest, SigtermStopsTheRecordingAndEndsCleanly) {
    start();
    Client phone;
    ASSERT_TRUE(phone.send("{\"cmd\":\"startRecord\"}\n"));
    EXPECT_EQ(phone.readLine(), stateChanged(2));
    EXPECT_EQ(phone.readLine(), reply("startRecordResult", true));
    EXPECT_EQ(phone.readLine(), camtest::prepareOK(2));
    pid_t recorder = workerPid("mp4Spool");
    ASSERT_GT(recorder, 0) << log();
    // SIGTERM while recording. The controller exits with status 0 and closes the phone's
    // connection.
    ASSERT_EQ(kill(ctl_.pid, SIGTERM), 0);
    EXPECT_EQ(ctl_.wait(), 0) << log();
    EXPECT_TRUE(phone.closedByPeer());
    std::string out = ctl_.output();
    EXPECT_NE(out.find("exit from child process "), std::string::npos) << out;
    // The output has no "SIGTERM" text and no "*** " line, the crash-report form.
    EXPECT_EQ(out.find("SIGTERM"), std::string::npos) << out;
    EXPECT_EQ(out.find("*** "), std::string::npos) << out;
    EXPECT_EQ(readFile("/sys/devices/system/cpu/cpu0/cpufreq/scaling_governor"), "ondemand\n");
    EXPECT_TRUE(camtest::called("gpioPoke 6"));
    // the recorder got its stop and ended
    EXPECT_TRUE(waitFor([&] { return camtest::countProcesses("mp4Spool") == 0; }, std::chrono::seconds(10)))
        << recorder;
}

}  // namespace
