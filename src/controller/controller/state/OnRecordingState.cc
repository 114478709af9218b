/*
 * Drives the video recording screen. The constructor sizes a space budget from the card's free
 * space and installs a card listener that lives only as long as the state. It then shows the busy
 * dots and starts the record worker with the USB pins on the host side. The worker's "mp4Spool"
 * messages name the segment files; "prepare" starts a per-second tick that shows duration and
 * total size and stops the job at the budget. Once the worker is reaped, the pins return to the
 * device side and endJob passes control to RecordVideoState.
 */
#include "controller/state/OnRecordingState.h"

#include <sys/stat.h>

#include <cstdio>

#include <glog/logging.h>

#include "common/log_text.h"
#include "controller/controller_context.h"
#include "controller/state/ErrorState.h"
#include "controller/state/RecordVideoState.h"
#include "device/oled.h"
#include "fifo_ipc/cmd_msg.h"

namespace {

constexpr uint64_t kReserve = 209715200ULL;  // 200 MiB stay free
constexpr uint64_t kGiB = 1073741824ULL;

std::string sizeText(uint64_t bytes, int digits) {
    // Below 1 GiB the size is shown in whole MiB, rounded down: 524288000 bytes gives "500M". From
    // 1 GiB up it has digits significant digits, so 1.5 GiB with 2 digits gives "1.5G".
    if (bytes < kGiB) return std::to_string(bytes >> 20) + "M";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.*g", digits, static_cast<double>(bytes) / static_cast<double>(kGiB));
    return std::string(buf) + "G";
}

// The string member key of "data", or nullptr.
const rapidjson::Value* dataString(CmdMessage const& msg, const char* key) {
    // Indexing "data" relies on workerProcess having already found it as an object.
    const rapidjson::Value& data = msg.document()["data"];
    auto it = data.FindMember(key);
    if (it == data.MemberEnd() || !it->value.IsString()) return nullptr;
    return &it->value;
}

}  // namespace

OnRecordingState::OnRecordingState(Context& ctx, int width, int height, int bitrate)
    : JobState(ctx), width_(width), height_(height), bitrate_(bitrate) {
    LOG(INFO) << "on recording state";
    oled_logo(icon::kVideo);
    unsigned long long freeBytes = 0, totalBytes = 0;
    if (!ctx_.sdcard_.queryStatus(freeBytes, totalBytes)) freeBytes = 0;
    // Below kRecordRoom the budget is 0, so the first successful tick already reaches it and stops
    // the job. Otherwise 200 MiB of the free space are held back. A failed status query counts as
    // no free space.
    space_budget_ = freeBytes >= RecordVideoState::kRecordRoom ? freeBytes - kReserve : 0;
    ctx_.sdcard_.listener_ = life_.guard([this](int inserted) { onCard(inserted); });
    // Example: a 10 GiB budget gives an 8 GiB warn limit, above which LED 0 blinks in the alert
    // colour.
    warn_limit_ = static_cast<uint64_t>(0.8 * static_cast<double>(space_budget_));
    setSecondTask(ctx_, BusyAnimation());
    usbToHostAndSettle();
    int r = ctx_.camera_.startRecord(width_, height_, bitrate_);
    setJobLed(ctx_, led_mode::kSlowBlink, led_color::kActive);
    started(r, /*ok=*/0, "record", /*on_host=*/true);
}

void OnRecordingState::leaveFailedStart(int code) {
    selfClear();
    oled_logo(icon::kVideo);
    endJob<RecordVideoState>(ctx_, false, code);
}

void OnRecordingState::show() { oled_logo(icon::kVideo); }

void OnRecordingState::clear() {
    stopSecondTask(ctx_);
    ctx_.sdcard_.listener_ = nullptr;
    oled_clearLogo(icon::kListArea);
}

void OnRecordingState::selfClear() {
    oled_clearLogo(icon::kListArea);
    oled_clearLogo(icon::kVideo);
    oled_clearLogo(icon::kWait);
    stopSecondTask(ctx_);
    ctx_.sdcard_.listener_ = nullptr;
}

void OnRecordingState::stopJob() {
    oled_logo(icon::kWait);
    ctx_.camera_.stopRecord();
}

// Only a removal acts; it stops the job as select would, which does nothing once a stop is under
// way.
void OnRecordingState::onCard(int inserted) {
    if (inserted) return;
    LOG(INFO) << "exit due to sdcard reject";
    oled_clearLogo(icon::kListArea);
    oled_clearLogo(icon::kWait);
    stopSecondTask(ctx_);
    handleButton1();
}

std::string OnRecordingState::durationText(int seconds) {
    // Example: 125 seconds gives "02:05", and 3600 gives "60:00", since minutes are not wrapped
    // into hours.
    return twoDigits(seconds / 60) + ":" + twoDigits(seconds % 60);
}

std::string OnRecordingState::fileSizeText(uint64_t size, uint64_t budget) {
    // Example: 500 MiB recorded of a 29.8 GiB budget reads "500M/29.8G".
    return sizeText(size, 2) + "/" + sizeText(budget, 3);
}

void OnRecordingState::displayDuration(int seconds) const {
    oled_clearNumber(NUM_CENTER);
    oled_number(NUM_CENTER, durationText(seconds).c_str());
    // The dot follows seconds_, not the argument: it is lit on odd seconds and dark on even ones.
    oled_logo(seconds_ % 2 ? icon::kRecDotOn : icon::kRecDotOff);
}

void OnRecordingState::displayFileSize(uint64_t size) const {
    oled_clearNumber(NUM_SUB);
    oled_number(NUM_SUB, fileSizeText(size, space_budget_).c_str());
}

void OnRecordingState::recordTick() {
    // The counter advances even when lstat fails and nothing is drawn, so the shown time still
    // counts seconds since "prepare".
    seconds_ += 1;
    struct stat st;
    if (lstat(current_file_.c_str(), &st) != 0) {
        perror("lstat mp4 error :");
        return;
    }
    // Finished segments are summed in finished_bytes_, so the total covers every closed segment
    // plus the growing current file.
    uint64_t size = finished_bytes_ + static_cast<uint64_t>(st.st_size);
    oled_logo(icon::kCounts);
    displayDuration(seconds_);
    displayFileSize(size);
    ctx_.client_handler_.broadcastRecordState(static_cast<unsigned>(size), seconds_);
    if (size >= warn_limit_) setJobLed(ctx_, led_mode::kSlowBlink, led_color::kAlert);
    if (size >= space_budget_) {
        LOG(INFO) << "file_size " << size << "  " << space_budget_;
        LOG(INFO) << "auto return";
        clear();
        handleButton1();
    }
}

void OnRecordingState::handCmdInput(CmdMessage const& msg) {
    std::string process;
    if (!workerProcess(msg, process)) return;
    if (process != "mp4Spool") return;
    std::string cmd = msg.GetCmd();
    const rapidjson::Value* file = dataString(msg, "filename");
    // Called only after each branch's null check.
    auto name = [&] { return std::string(file->GetString(), file->GetStringLength()); };
    if (cmd == "prepare") {
        if (!file) {
            LOG(ERROR) << "prepare cmd has no or wrong filename " << loggedMessage(msg);
            return;
        }
        ctx_.client_handler_.broadcastPrepareOK();
        current_file_ = name();
        LOG(INFO) << "read cmdintput: " << loggedMessage(msg);
        LOG(INFO) << " cur file name :" << pnocamera::loggedText(current_file_);
        // The tick starts only once a file name is known, and stateTask drops it once this state
        // is no longer current.
        setSecondTask(ctx_, stateTask(ctx_, this, [](OnRecordingState& s) { s.recordTick(); }));
    } else if (cmd == "snapshot") {
        if (!file) {
            LOG(ERROR) << "snapshot cmd has no or wrong filename " << loggedMessage(msg);
            return;
        }
        ctx_.client_handler_.broadcastRecordSnapshot(name());
    } else if (cmd == "newSegment") {
        if (!file) {
            LOG(ERROR) << "newsegment cmd has no or wrong filename " << loggedMessage(msg);
            return;
        }
        current_file_ = name();
    } else if (cmd == "segmentFinish") {
        if (!file) {
            LOG(ERROR) << "segmentFinish cmd has no or wrong filename " << loggedMessage(msg);
            return;
        }
        struct stat st;
        // A finished segment that cannot be stat'ed adds nothing to the total.
        if (lstat(name().c_str(), &st) == 0) finished_bytes_ += static_cast<uint64_t>(st.st_size);
    }
}

void OnRecordingState::handleSigChild() {
    int code = 0;
    if (!reapJob(ctx_, code)) return;
    selfClear();
    oled_clearLogo(icon::kWait);
    toDevice();
    // Same rule as endedWell, but here the screen is taken down by selfClear in both cases.
    bool ok = stopping_ && code == 0;
    if (ok) {
        LOG(INFO) << " exit from record success";
    } else {
        LOG(INFO) << " exit from record abnormally";
        oled_logo(icon::kVideo);
    }
    endJob<RecordVideoState>(ctx_, ok, code);
}
