// Stored settings and the card under hostile clients and broken storage, end
// to end: the real controller in the virtual camera over TCP, with the files
// under /etc, the card and the stand-ins' calls checked afterwards.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "config/config_paths.h"
#include "support/camtest.h"
#include "support/vcam_session.h"

using camtest::Client;
using camtest::Process;
using camtest::readFile;
using camtest::refusal;
using camtest::reply;
using camtest::sh;
using camtest::stateChanged;
using camtest::waitFor;
using camtest::writeFile;

namespace {

using camera_paths::kApConf;
// The access point file every test starts from. setID rewrites only its ssid line and
// changeAPPassword its wpa_passphrase line, so the tests compare whole file texts built from
// pieces of it.
const std::string kApText =
    "interface=wlan0\nssid=panor00000\nchannel=6\nignore_broadcast_ssid=0\nwpa_passphrase=Vorpa517\n";

std::string request(const std::string& cmd, const std::string& data) {
    return "{\"cmd\":\"" + cmd + "\",\"data\":" + data + "}\n";
}

// True when line is one JSON object in valid UTF-8.
bool strictJson(const std::string& line) {
    rapidjson::Document doc;
    // kParseValidateEncodingFlag makes rapidjson reject strings that are not valid UTF-8, which a
    // default parse lets through. The length is passed so the whole line is parsed.
    doc.Parse<rapidjson::kParseValidateEncodingFlag>(line.c_str(), line.size());
    return !doc.HasParseError() && doc.IsObject();
}

// The stand-ins' calls of date and hwclock, in order.
std::vector<std::string> clockCalls() {
    std::vector<std::string> out;
    for (const std::string& c : camtest::calls()) {
        // rfind(prefix, 0) == 0 is a starts-with test. It keeps "hwclock -w" and drops a call that
        // only holds "date" further in.
        if (c.rfind("date", 0) == 0 || c.rfind("hwclock", 0) == 0) out.push_back(c);
    }
    return out;
}

mode_t modeOf(const std::string& path) {
    struct stat st;
    // Only the permission bits are returned, with the file-type bits masked off, so 0644 can be
    // compared directly. A file that cannot be stat'ed gives 0, which no expected mode equals.
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(camtest::inSandbox());
        // -mindepth 1 empties the card and log folders but keeps the folders themselves. The
        // sandbox assertion above keeps this delete from running anywhere else.
        sh("find /sdcard /log -mindepth 1 -delete");
        writeFile(kApConf, kApText);
        // Drops any results forced on umount and mount by an earlier test. The call list is
        // cleared afterwards so each test sees only its own calls.
        for (const char* p : {"umount", "mount"}) sh(std::string("vcam-standin --clear ") + p);
        camtest::clearCalls();
    }
    // Runs even after a failed ASSERT. It stops the controller, gives /etc and offset.conf back
    // writable modes and clears the forced umount and mount results. It also turns vbus off, so
    // the next test starts with the card on the camera's side.
    void TearDown() override {
        if (ctl_.pid > 0) camtest::stopController(ctl_);
        chmod("/etc", 0755);
        chmod(camera_paths::kOffsetConf, 0644);
        for (const char* p : {"umount", "mount"}) system((std::string("vcam-standin --clear ") + p).c_str());
        system("vcam-battery --vbus 0 >/dev/null 2>&1");
    }
    void start() { ASSERT_TRUE(camtest::startController(ctl_)) << ctl_.output(); }
    std::string log() const { return ctl_.output(); }
    // Sends one line and returns the next line read, within 10 seconds. It pairs request and
    // answer only when the controller answers with one line; tests that expect extra lines such as
    // stateChanged read them with readLine or readUntil.
    std::string ask(Client& c, const std::string& line) {
        EXPECT_TRUE(c.send(line));
        return c.readLine(std::chrono::seconds(10));
    }
    // pid is above 0 only after start() succeeded, which is what TearDown checks before stopping
    // it.
    Process ctl_;
};

TEST_F(SettingsTest, SetIdChangesOnlyTheSsidLine) {
    start();
    Client phone;
    // a passphrase that holds "ssid=" is no ssid line
    EXPECT_EQ(ask(phone, request("changeAPPassword", "{\"password\":\"myssid=secret1\"}")),
              reply("changeAPPasswordResult", true));
    // After the password change the passphrase line holds "myssid=secret1". Every setID below must
    // leave everything but the ssid value exactly as here.
    const std::string rest_head = "interface=wlan0\nssid=";
    const std::string rest_tail = "\nchannel=6\nignore_broadcast_ssid=0\nwpa_passphrase=myssid=secret1\n";
    // The ssid value is "panor" followed by the id's last five characters: PANO0A0001 gives
    // panorA0001, while ID.conf keeps the whole id.
    EXPECT_EQ(ask(phone, request("setID", "{\"ID\":\"PANO0A0001\"}")), reply("setIDResult", true));
    EXPECT_EQ(readFile(kApConf), rest_head + "panorA0001" + rest_tail);
    // sed's characters and shell text stay as they are, in one argument
    EXPECT_EQ(ask(phone, request("setID", "{\"ID\":\"$(touch${IFS}/tmp/pwned)`id`;a/&\\\\D\"}")),
              reply("setIDResult", true));
    // The decoded id ends in a/&\D, and these five characters land in the file as plain text.
    // sed's &, backslash and slash are not taken as replacement syntax.
    EXPECT_EQ(readFile(kApConf), rest_head + "panora/&\\D" + rest_tail);
    // Had the id passed through a shell, $(touch${IFS}/tmp/pwned) would have created this file.
    EXPECT_FALSE(camtest::exists("/tmp/pwned"));
    // printable text beyond ASCII is an id, and queryID gives it back
    EXPECT_EQ(ask(phone, request("setID", "{\"ID\":\"Cam\xc3\xa9ra0A0001\"}")), reply("setIDResult", true));
    EXPECT_EQ(readFile(camera_paths::kIdConf), "Cam\xc3\xa9ra0A0001");
    // Only the last five characters reach the ssid. The non-ASCII letter earlier in this id leaves
    // the line as panorA0001.
    EXPECT_EQ(readFile(kApConf), rest_head + "panorA0001" + rest_tail);
    EXPECT_EQ(ask(phone, "{\"cmd\":\"queryID\"}\n"),
              "{\"type\":\"queryIDResult\",\"code\":true,\"data\":{\"id\":\"Cam\xc3\xa9ra0A0001\"}}");
    EXPECT_EQ(ask(phone, request("setID", "{\"ID\":\"PANO0A0002\"}")), reply("setIDResult", true));
    // The files after the last accepted set. The refusal loops below must leave both exactly as
    // captured here.
    const std::string kept = readFile(kApConf);
    EXPECT_EQ(kept, rest_head + "panorA0002" + rest_tail);
    const std::string id = readFile(camera_paths::kIdConf);
    // names the access point cannot carry, and ids with a control character
    // (C1 ones too, raw or escaped): nothing stored, however often
    for (int round = 0; round < 3; ++round) {
        // Each entry holds a comma, blank or tab, a non-ASCII letter among its last five
        // characters, or a DEL or C1 control. Doubled backslashes reach the controller as JSON
        // escapes, and \x bytes arrive raw. Three rounds show that repeated refusals store nothing
        // either.
        for (const char* bad : {"PANO0A,0003", "PANO0,,,,,", "PANO0A 0003", "PANO 0A0003", "PANO0A\\t003",
                                "PANO0A0\\u00e9", "PANO0A\\u00e9\\u00e9", "PANO\\u007f0A0003", "PANO\\u00850A0003",
                                "PANO\\u009b2JA0003", "PANO\xc2\x85-0A0003", "PANO\xc2\x9b-0A0003"}) {
            EXPECT_EQ(ask(phone, request("setID", std::string("{\"ID\":\"") + bad + "\"}")),
                      refusal("setIDResult", "invalid id"))
                << bad;
        }
    }
    EXPECT_EQ(readFile(kApConf), kept);
    EXPECT_EQ(readFile(camera_paths::kIdConf), id);
}

TEST_F(SettingsTest, UnwritableFilesNeverEndTheDaemon) {
    // defaultOffset "abc" must still be readable by queryOffset once /etc is read-only. The counts
    // 3 and 2 are what queryStatistic must answer.
    writeFile(camera_paths::kOffsetConf, "{\"defaultOffset\": \"abc\", \"photoCount\": 3, \"videoCount\": 2}");
    // Without user.conf, a set would have to create the file inside a read-only /etc.
    unlink(camera_paths::kUserConf);
    start();
    Client phone;
    // each file opened for a query or a set logs its error
    for (const std::string f : {camera_paths::kOffsetConf, camera_paths::kUserConf}) {
        // Declares the error lines the controller logs for each of the two files, once in each of
        // the two forms it uses.
        camtest::expectErrorLine(f + " Permission denied");
        camtest::expectErrorLine(f + " err Permission denied");
    }
    // A read-only offset.conf alone does not stop queries: queryStatistic still answers the seeded
    // counts.
    ASSERT_EQ(chmod(camera_paths::kOffsetConf, 0444), 0);
    EXPECT_EQ(ask(phone, "{\"cmd\":\"queryStatistic\"}\n"),
              "{\"type\":\"queryStatisticResult\",\"code\":true,\"data\":{\"photoCount\":3,\"videoCount\":2}}");
    // /etc read-only: queries read, sets answer the system's text
    ASSERT_EQ(chmod("/etc", 0555), 0);
    EXPECT_EQ(ask(phone, request("setUserProperty", "{\"key\":\"owner\",\"value\":\"x\"}")),
              refusal("setUserPropertyResult", "Permission denied"));
    // With user.conf missing, the query succeeds with an empty value rather than failing.
    EXPECT_EQ(ask(phone, request("queryUserProperty", "{\"key\":\"owner\"}")),
              "{\"type\":\"queryUserPropertyResult\",\"code\":true,\"data\":{\"key\":\"owner\",\"value\":\"\"}}");
    EXPECT_EQ(ask(phone, request("setOffset", "{\"key\":\"defaultOffset\",\"value\":\"new\"}")),
              refusal("setOffsetResult", "Permission denied"));
    // The refused set left the file as seeded, so the query still reads "abc".
    EXPECT_EQ(ask(phone, request("queryOffset", "{\"key\":\"defaultOffset\"}")),
              "{\"type\":\"queryOffsetResult\",\"code\":true,\"data\":{\"key\":\"defaultOffset\",\"value\":\"abc\"}}");
    // the id and the access point's settings cannot be stored either
    camtest::expectErrorLine("write /etc/ID.conf err");
    camtest::expectErrorLine("sed on /etc/rtl_hostapd_2G.conf failed");
    std::string id_before = camtest::readFile(camera_paths::kIdConf);
    std::string ap_before = camtest::readFile(camera_paths::kApConf);
    // Each refusal names what could not be stored. Comparing the files before and after shows
    // neither was partly rewritten.
    EXPECT_EQ(ask(phone, request("setID", "{\"ID\":\"PANO00042\"}")), refusal("setIDResult", "id not stored"));
    EXPECT_EQ(ask(phone, request("changeAPPassword", "{\"password\":\"secret123\"}")),
              refusal("changeAPPasswordResult", "access point not configured"));
    EXPECT_EQ(camtest::readFile(camera_paths::kIdConf), id_before);
    EXPECT_EQ(camtest::readFile(camera_paths::kApConf), ap_before);
    EXPECT_EQ(ask(phone, "{\"cmd\":\"heartTest\"}\n"), reply("heartTestResult", true));
    // Signal 0 sends nothing and only checks that the pid still exists. Together with the
    // heartTest answer, it shows every failed write left the controller running.
    EXPECT_EQ(kill(ctl_.pid, 0), 0);
    // The refused set left no user.conf behind.
    EXPECT_FALSE(camtest::exists(camera_paths::kUserConf));
}

TEST_F(SettingsTest, RefusedTimeTextsAnswerFalse) {
    camtest::expectErrorLine("refused time text ");
    start();
    Client phone;
    // Has the layout of a glog record's head. If it followed a raw line end in the log, it would
    // read as a record of its own.
    const std::string forged = "E20261209 00:00:00.000000 4 fake.cc:1] forged line";
    // options, line ends, and every other control character but TAB (C0,
    // DEL, C1, escaped in the JSON or raw where JSON lets them be): date
    // would repeat them on its error output, the log, and a NUL would cut
    // the text short
    const std::vector<std::string> bad = {"",
                                          "-s 2020-01-01",
                                          "--set=2020",
                                          "2020-01-01\\n-s",
                                          "2020\\r01",
                                          "C\\u001b[1A\\u001b[2K\\u001b[31m" + forged + "\\u001b[0m",
                                          "2026-01-02\\u000b" + forged,
                                          "2026-01-02\\u000c" + forged,
                                          "2026-01-02 03:04:05\\u007f",
                                          "2026-01-02 03:04:05\x7f",
                                          "\\u009b2J2026-01-02 03:04:05",
                                          "\xc2\x9b"
                                          "2J2026-01-02 03:04:05",
                                          "2026-01-02 03:04:05\\u0000" + forged};
    // Every text gets the same refusal. The literal after \xc2\x9b is split because a C++ hex
    // escape takes every hex digit that follows, so "\x9b2J" would read as one escape.
    for (const std::string& text : bad) {
        EXPECT_EQ(ask(phone, request("syncTime", "{\"time\":\"" + text + "\"}")),
                  refusal("syncTimeResult", "invalid time"))
            << text;
    }
    // No date or hwclock call at all: each text is refused before either program runs.
    EXPECT_EQ(clockCalls(), std::vector<std::string>{});
    // the refused texts reach the log escaped only: no terminal control,
    // no record of their own
    EXPECT_TRUE(ctl_.waitForOutput("] refused time text C\\x1B[1A\\x1B[2K\\x1B[31m" + forged + "\\x1B[0m\n")) << log();
    // Vertical tab and form feed appear as \x0B and \x0C instead of raw.
    EXPECT_NE(log().find("] refused time text 2026-01-02\\x0B" + forged + "\n"), std::string::npos) << log();
    EXPECT_NE(log().find("] refused time text 2026-01-02\\x0C" + forged + "\n"), std::string::npos) << log();
    // The raw C1 pair is logged byte by byte in hex.
    EXPECT_NE(log().find("] refused time text \\xC2\\x9B2J2026-01-02 03:04:05\n"), std::string::npos) << log();
    // The NUL is logged as \x00 with the forged tail still after it, so the text was not cut at
    // the NUL.
    EXPECT_NE(log().find("] refused time text 2026-01-02 03:04:05\\x00" + forged + "\n"), std::string::npos) << log();
    EXPECT_TRUE(camtest::holdsNoRawControl(log()));
    // No log line starts with the forged head, so no refused text began a record of its own.
    EXPECT_EQ(camtest::countOf(log(), "\n" + forged), 0u) << log();

    // a time sets both clocks
    EXPECT_EQ(ask(phone, request("syncTime", "{\"time\":\"2026-01-02 03:04:05\"}")), reply("syncTimeResult", true));
    // The time reaches date as one single-quoted argument, and hwclock -w follows to write the
    // hardware clock.
    EXPECT_TRUE(camtest::called("date '2026-01-02 03:04:05'")) << ::testing::PrintToString(camtest::calls());
    EXPECT_TRUE(camtest::called("hwclock -w")) << ::testing::PrintToString(camtest::calls());

    // a TAB is a blank to date: the text goes to it as sent, then the
    // hardware clock is written
    camtest::clearCalls();
    EXPECT_EQ(ask(phone, request("syncTime", "{\"time\":\"2026-01-02\\t03:04:05\"}")), reply("syncTimeResult", true));
    // The TAB goes raw inside the quotes, and the order is date first, then hwclock.
    EXPECT_EQ(clockCalls(), (std::vector<std::string>{"date '2026-01-02\t03:04:05'", "hwclock -w"}));
}

// date itself refuses a text that is no time: the client hears so, and the
// hardware clock is not written from a clock that was never set.
TEST_F(SettingsTest, TimeTextsDateRefusesAnswerFalse) {
    // Removed so that the file found afterwards can only come from this test's date call.
    unlink("/var/run/date.set");
    start();
    Client phone;
    EXPECT_EQ(ask(phone, request("syncTime", "{\"time\":\"2026-01-02 03:04:05\"}")), reply("syncTimeResult", true));
    EXPECT_EQ(clockCalls(), (std::vector<std::string>{"date '2026-01-02 03:04:05'", "hwclock -w"}));
    // The accepted text, followed by a line end. The checks below show that refused texts leave it
    // unchanged.
    EXPECT_EQ(readFile("/var/run/date.set"), "2026-01-02 03:04:05\n");

    camtest::expectErrorLine("date refused the time text, status ");
    // These texts hold no control characters, so they pass the controller's own check and reach
    // date, which refuses them. The answer follows date's exit status.
    for (const char* bad : {"not a time", "2026-13-45 99:99"}) {
        camtest::clearCalls();
        EXPECT_EQ(ask(phone, request("syncTime", std::string("{\"time\":\"") + bad + "\"}")),
                  refusal("syncTimeResult", "invalid time"))
            << bad;
        // Only the date call is recorded: hwclock is not run after date failed.
        EXPECT_EQ(clockCalls(), (std::vector<std::string>{"date '" + std::string(bad) + "'"})) << bad;
    }
    // a text with terminal controls: refused before date runs, so it never
    // reaches date's error output, the log; the clocks as they were
    camtest::expectErrorLine("refused time text ");
    camtest::clearCalls();
    EXPECT_EQ(ask(phone, request("syncTime", "{\"time\":\"\\u001b[2J2026\"}")),
              refusal("syncTimeResult", "invalid time"));
    EXPECT_EQ(clockCalls(), std::vector<std::string>{});
    // Neither the date refusals nor the control-text refusal changed the stored time.
    EXPECT_EQ(readFile("/var/run/date.set"), "2026-01-02 03:04:05\n");
    EXPECT_TRUE(camtest::holdsNoRawControl(log()));
    EXPECT_EQ(ask(phone, "{\"cmd\":\"heartTest\"}\n"), reply("heartTestResult", true));
}

// A user file that older firmware let grow past today's bound: sets that
// would grow it further are refused, one that shrinks it goes through.
TEST_F(SettingsTest, OversizedUserFileCanStillShrink) {
    // 1900 KiB of 'b', which makes the file large enough for the controller to answer "file too
    // large".
    const std::string big(1900 * 1024, 'b');
    const std::string seeded = "{\n    \"owner\": \"Zoe\",\n    \"notes\": \"" + big + "\"\n}";
    writeFile(camera_paths::kUserConf, seeded);
    start();
    Client phone;
    camtest::expectErrorLine("set property in /etc/user.conf err file too large");
    // A new member would make the oversized file larger, so the set is refused.
    EXPECT_EQ(ask(phone, request("setUserProperty", "{\"key\":\"city\",\"value\":\"Oslo\"}")),
              refusal("setUserPropertyResult", "file too large"));
    // "Zoey" is one character longer than "Zoe", so even changing an existing member is refused
    // when it grows the file.
    EXPECT_EQ(ask(phone, request("setUserProperty", "{\"key\":\"owner\",\"value\":\"Zoey\"}")),
              refusal("setUserPropertyResult", "file too large"));
    EXPECT_EQ(readFile(camera_paths::kUserConf), seeded);
    EXPECT_EQ(ask(phone, request("setUserProperty", "{\"key\":\"owner\",\"value\":\"Max\"}")),
              reply("setUserPropertyResult", true));
    // "Max" has the length of "Zoe": the set goes through and the file keeps its exact size.
    EXPECT_EQ(readFile(camera_paths::kUserConf).size(), seeded.size());
    EXPECT_EQ(ask(phone, request("setUserProperty", "{\"key\":\"notes\",\"value\":\"short\"}")),
              reply("setUserPropertyResult", true));
    // The file is rewritten in the same four-space layout and member order, now far smaller.
    EXPECT_EQ(readFile(camera_paths::kUserConf), "{\n    \"owner\": \"Max\",\n    \"notes\": \"short\"\n}");
    // small again: new members find room
    EXPECT_EQ(ask(phone, request("setUserProperty", "{\"key\":\"city\",\"value\":\"Oslo\"}")),
              reply("setUserPropertyResult", true));
}

TEST_F(SettingsTest, RepliesStayUtf8) {
    writeFile("/sdcard/good.pnop", "g");
    writeFile("/sdcard/bad\xff.pnop", "b");
    // a name that also holds a line end and a log record's head
    const std::string forged = "E20261209 00:00:00.000000 4 fake.cc:1] forged line";
    // The name holds a raw line end followed by a glog-style record head. Only its escaped form
    // may reach the log.
    writeFile("/sdcard/bad\xfe\n" + forged + ".pnop", "b");
    writeFile("/log/bad\xc3.log", "b");
    writeFile("/log/good.log", "g");
    // an id file of an older firmware with a byte that is not UTF-8
    writeFile(camera_paths::kIdConf,
              "PANO\xfe"
              "1");
    start();
    Client phone;
    std::string line = ask(phone, "{\"cmd\":\"listFile\"}\n");
    EXPECT_TRUE(strictJson(line)) << line;
    EXPECT_NE(line.find("\"good.pnop\""), std::string::npos);
    // No part of any invalid name appears: such names are left out, not patched.
    EXPECT_EQ(line.find("bad"), std::string::npos);
    line = ask(phone, "{\"cmd\":\"listLog\"}\n");
    EXPECT_TRUE(strictJson(line)) << line;
    EXPECT_NE(line.find("\"good.log\""), std::string::npos);
    EXPECT_EQ(line.find("bad"), std::string::npos);
    // Three names are left out, two on the card and one in the log folder. Each is logged once.
    EXPECT_TRUE(waitFor([&] { return camtest::countOf(log(), "file name not UTF-8 left out of the list") == 3; }))
        << log();
    // The invalid byte and the line end of the name appear as \xFE and \x0A, so the forged head
    // stays inside one log line.
    EXPECT_NE(log().find("left out of the list: /sdcard/bad\\xFE\\x0A" + forged + ".pnop\n"), std::string::npos)
        << log();
    EXPECT_EQ(camtest::countOf(log(), "\n" + forged), 0u);
    line = ask(phone, "{\"cmd\":\"queryID\"}\n");
    EXPECT_TRUE(strictJson(line)) << line;
    // The stray byte of the stored id comes back as U+FFFD, the three bytes EF BF BD, and the rest
    // of the id is kept. The reply is valid UTF-8 even though the file is not.
    EXPECT_EQ(line,
              "{\"type\":\"queryIDResult\",\"code\":true,\"data\":{\"id\":\"PANO\xef\xbf\xbd"
              "1\"}}");

    // client texts that are not UTF-8, as raw bytes or as escapes: nothing
    // stored, nothing echoed
    camtest::expectErrorLine("parse_err Invalid encoding in string.");
    // The files before the invalid requests, to compare with afterwards.
    const std::string offset = readFile(camera_paths::kOffsetConf);
    const std::string id = readFile(camera_paths::kIdConf);
    // One send carries all the requests. Each holds a different kind of invalid UTF-8: a raw 0xFF,
    // an escaped lone low surrogate, an overlong two-byte form, an encoded surrogate, a code point
    // past U+10FFFF, and bytes that start no sequence.
    ASSERT_TRUE(phone.send(request("setOffset", "{\"key\":\"k\xff\",\"value\":\"v\"}") +
                           request("setOffset", "{\"key\":\"k\",\"value\":\"\\udcff\"}") +
                           request("setOffset", "{\"key\":\"k\",\"value\":\"\xc0\xaf\"}") +
                           request("queryOffset", "{\"key\":\"k\xed\xa0\x80\"}") +
                           request("setUserProperty", "{\"key\":\"k\",\"value\":\"\xf4\x90\x80\x80\"}") +
                           request("setID", "{\"ID\":\"PANO0\xff\xfe\xfd\xfc\xfb\"}") + "{\"cmd\":\"heartTest\"}\n"));
    // lines are handled in order: the answer to the last one, with nothing
    // before it, tells that all before it were handled
    EXPECT_EQ(phone.readLine(std::chrono::seconds(10)), reply("heartTestResult", true));
    EXPECT_EQ(readFile(camera_paths::kOffsetConf), offset);
    EXPECT_EQ(readFile(camera_paths::kIdConf), id);
    // user.conf either does not exist or holds no "k" member.
    EXPECT_FALSE(camtest::exists(camera_paths::kUserConf) &&
                 readFile(camera_paths::kUserConf).find("\"k\"") != std::string::npos);
    // Valid UTF-8, escaped and raw, is still accepted. This shows the refusals above came from the
    // encoding, not from the key or value.
    EXPECT_EQ(ask(phone, request("setOffset", "{\"key\":\"k\",\"value\":\"Zo\\u00eb \xe2\x82\xac\"}")),
              reply("setOffsetResult", true));
}

TEST_F(SettingsTest, NonPositiveLiveSettingsTakeTheDefaults) {
    start();
    Client phone;
    ASSERT_TRUE(phone.send(request("startLive", "{\"width\":-1,\"height\":-1,\"bitrate\":-1}")));
    EXPECT_EQ(phone.readUntil("startLiveResult"), reply("startLiveResult", true));
    EXPECT_TRUE(waitFor([] {
        // The worker is started with 960, 960 and 4000000 where the client sent -1 for width,
        // height and bitrate.
        return camtest::called(
            "realTimeStillGrab 2 true 960 960 rtmp://127.0.0.1/live/panorbit 4000000 0 h 1 100 100 100");
    })) << ::testing::PrintToString(camtest::calls());
    // No recorded call carries -1 anywhere.
    for (const std::string& c : camtest::calls()) EXPECT_EQ(c.find("-1"), std::string::npos) << c;
    EXPECT_EQ(phone.readUntil("prepareOK"), camtest::prepareOK(3));
    ASSERT_TRUE(phone.send("{\"cmd\":\"stopLive\"}\n"));
    EXPECT_EQ(phone.readUntil("stopLiveResult"), reply("stopLiveResult", true));
    EXPECT_EQ(phone.readUntil("stateChanged"), stateChanged(0));
    camtest::clearCalls();
    // A zero height beside a positive width and bitrate still ends in the same call: the positive
    // values are not used either.
    ASSERT_TRUE(phone.send(request("startLive", "{\"width\":1920,\"height\":0,\"bitrate\":1000}")));
    EXPECT_EQ(phone.readUntil("startLiveResult"), reply("startLiveResult", true));
    EXPECT_TRUE(waitFor([] {
        return camtest::called(
            "realTimeStillGrab 2 true 960 960 rtmp://127.0.0.1/live/panorbit 4000000 0 h 1 100 100 100");
    })) << ::testing::PrintToString(camtest::calls());
}

TEST_F(SettingsTest, CardWritesRefusedWhileTheHostHasTheCard) {
    // The backing file of the USB mass-storage gadget. The device path written to it is what the
    // host is given.
    const char* lun = "/sys/devices/platform/exynos-dwc3.0/exynos-ss-udc.0/gadget/lun0/file";
    writeFile("/sdcard/IMG_000001@3K.pnop", "1");
    writeFile("/sdcard/IMG_000002@3K.pnop", "2");
    start();
    Client phone;
    // With vbus on, the controller answers stateChanged(7) and writes the card device into the lun
    // file.
    sh("vcam-battery --vbus 1");
    EXPECT_EQ(phone.readLine(std::chrono::seconds(10)), stateChanged(7));
    EXPECT_TRUE(waitFor([&] { return readFile(lun) == "/dev/mmcblk1\n"; })) << readFile(lun);
    EXPECT_EQ(ask(phone, request("deleteFile", "{\"name\":\"IMG_000001@3K.pnop\"}")),
              refusal("deleteFileResult", "sdcard in usb mode"));
    EXPECT_EQ(ask(phone, request("bulkDelete", "{\"fileList\":[\"IMG_000001@3K.pnop\",\"IMG_000002@3K.pnop\"]}")),
              refusal("bulkDeleteResult", "sdcard in usb mode"));
    EXPECT_EQ(ask(phone, "{\"cmd\":\"takePhoto\"}\n"), refusal("takePhotoResult", "sdcard in usb mode"));
    EXPECT_EQ(ask(phone, "{\"cmd\":\"startRecord\"}\n"), refusal("startRecordResult", "sdcard in usb mode"));
    EXPECT_EQ(ask(phone, "{\"cmd\":\"realtimeSnapshot\"}\n"), refusal("realtimeSnapshotResult", "sdcard in usb mode"));
    // Every write command was refused, and both files are untouched.
    EXPECT_EQ(readFile("/sdcard/IMG_000001@3K.pnop"), "1");
    EXPECT_EQ(readFile("/sdcard/IMG_000002@3K.pnop"), "2");
    sh("vcam-battery --vbus 0");
    EXPECT_EQ(phone.readLine(std::chrono::seconds(10)), stateChanged(0));
    // With vbus off, the state is back to 0 and deleting works again.
    EXPECT_EQ(ask(phone, request("deleteFile", "{\"name\":\"IMG_000001@3K.pnop\"}")), reply("deleteFileResult", true));

    // a busy card: the camera keeps it, mounted as it was, and says why
    sh("vcam-standin umount status=32");
    // 8192 is 32 × 256, the wait status of a program that exited with 32.
    camtest::expectErrorLine("umount /sdcard failed, status 8192");
    camtest::clearCalls();
    // The lun file is emptied first, so what it holds afterwards is the controller's own write.
    writeFile(lun, "");
    sh("vcam-battery --vbus 1");
    EXPECT_EQ(phone.readLine(std::chrono::seconds(10)), stateChanged(7));
    EXPECT_TRUE(waitFor([&] { return log().find("card kept: umount /sdcard failed") != std::string::npos; })) << log();
    // The controller wrote an empty line, so the host is given no card.
    EXPECT_EQ(readFile(lun), "\n");
    // No read-only mount was tried once the umount had failed.
    EXPECT_FALSE(camtest::called("mount -o ro /dev/mmcblk1p1 /sdcard"));
    // The state is still 7, so writes are refused even though the card stayed with the camera.
    EXPECT_EQ(ask(phone, request("deleteFile", "{\"name\":\"IMG_000002@3K.pnop\"}")),
              refusal("deleteFileResult", "sdcard in usb mode"));
    sh("vcam-battery --vbus 0");
    EXPECT_EQ(phone.readLine(std::chrono::seconds(10)), stateChanged(0));
    // umount works again for the part below.
    sh("vcam-standin --clear umount");

    // a read-only mount that fails: the card is not handed over either
    sh("vcam-standin mount status=32");
    camtest::expectErrorLine("card kept: mount -o ro /sdcard failed, status 8192");
    writeFile(lun, "");
    sh("vcam-battery --vbus 1");
    EXPECT_EQ(phone.readLine(std::chrono::seconds(10)), stateChanged(7));
    EXPECT_TRUE(waitFor([&] { return log().find("card kept: mount -o ro /sdcard failed") != std::string::npos; }))
        << log();
    EXPECT_EQ(readFile(lun), "\n");
    // The card's files are untouched after the failed hand-over.
    EXPECT_EQ(readFile("/sdcard/IMG_000002@3K.pnop"), "2");
}

TEST_F(SettingsTest, CreatedFilesAreNotWorldWritable) {
    unlink(camera_paths::kUserConf);
    // The counter starts at 0, so the first photo is IMG_000001, as checked below.
    writeFile(camera_paths::kCounterConf, "0");
    // umask 0 is set only around start, so the controller inherits it. The 0644 modes below
    // therefore come from the controller, not from the inherited mask.
    mode_t old = umask(0);
    start();
    umask(old);
    Client phone;
    EXPECT_EQ(ask(phone, request("setUserProperty", "{\"key\":\"owner\",\"value\":\"x\"}")),
              reply("setUserPropertyResult", true));
    EXPECT_EQ(modeOf(camera_paths::kUserConf), 0644u);
    ASSERT_TRUE(phone.send("{\"cmd\":\"takePhoto\"}\n"));
    EXPECT_EQ(phone.readUntil("takePhotoResult"), reply("takePhotoResult", true));
    // Up to 30 seconds for the photo to finish and the screen to return to state 0.
    EXPECT_EQ(phone.readUntil("stateChanged", std::chrono::seconds(30)), stateChanged(0)) << log();
    const std::string photo = "/sdcard/IMG_000001@3K.pnop";
    ASSERT_TRUE(camtest::exists(photo)) << log();
    EXPECT_EQ(modeOf(photo), 0644u);
}

TEST_F(SettingsTest, RewriteLeftoversRemovedAtStart) {
    // Each name is a settings file name, then ".rewrite-", then exactly six letters or digits.
    const char* leftovers[] = {"/etc/offset.conf.rewrite-Ab12Cd", "/etc/user.conf.rewrite-x9Y8z7",
                               "/etc/ID.conf.rewrite-QQQQQQ", "/etc/cnt.conf.rewrite-000000",
                               "/etc/appConfig.json.rewrite-zzzzzz"};
    for (const char* f : leftovers) writeFile(f, "partial");
    // not the rewrite's temporary names: kept, among them names of the form
    // older firmware swept (six letters or digits after the file's name)
    const char* kept[] = {
        "/etc/offset.conf.bad",           "/etc/offset.conf.Ab12Cd",         "/etc/offset.conf.backup",
        "/etc/appConfig.json.golden",     "/etc/user.conf.abc123",           "/etc/ID.conf.QQQQQQ",
        "/etc/offset.conf.rewrite-Ab12C", "/etc/offset.conf.rewrite-Ab-2Cd", "/etc/offset.conf.rewrite-Ab12Cd7"};
    // Near-misses of that pattern: no ".rewrite-" part, five characters, a hyphen among the six,
    // or seven characters.
    for (const char* f : kept) writeFile(f, std::string("keep ") + f);
    start();
    for (const char* f : leftovers) EXPECT_FALSE(camtest::exists(f)) << f;
    for (const char* f : kept) {
        // Each kept file is unchanged, then removed so later tests do not see it.
        EXPECT_EQ(readFile(f), std::string("keep ") + f) << f;
        unlink(f);
    }
}

TEST_F(SettingsTest, FifoPathTakenByAFolderEndsStartUp) {
    unlink("/tmp/server_read.fifo");
    // A folder at the fifo's path makes creating the fifo fail.
    ASSERT_EQ(mkdir("/tmp/server_read.fifo", 0755), 0);
    camtest::expectErrorLine("can't make fifos /tmp/server_read.fifo ");
    Process p;
    camtest::start(p, {"controller", "-d"}, "/tmp/controller.fifo.out");
    // The controller exits with status 1 within 30 seconds instead of running on.
    EXPECT_EQ(p.wait(std::chrono::seconds(30)), 1) << p.output();
    EXPECT_NE(p.output().find("can't make fifos /tmp/server_read.fifo"), std::string::npos) << p.output();
    // "Check failed" is the text of a failed glog CHECK. Its absence shows the controller ended
    // through its own error exit, not a CHECK abort.
    EXPECT_EQ(p.output().find("Check failed"), std::string::npos) << p.output();
    rmdir("/tmp/server_read.fifo");
}

}  // namespace
