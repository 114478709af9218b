/*
 * Turns each line a client sends into a command, looks it up in a static table of handler, reply
 * type and need flags, checks the flagged needs in a fixed order, and then runs the handler. It
 * also builds the JSON replies and pushes, sent to one client or to all of them. ClientConnections
 * calls back into handle() for each line. dispatch points running_ at the table row being run, so
 * refusals and replyCode/replyWhat find that row's reply type without being passed it. Commands
 * not marked kReadsOnly raise lens_changes_, the counter kept for reusing a queryCamera2 answer,
 * and every outgoing text passes through sendMsg, which repairs invalid UTF-8 before writing.
 */
#include "controller/ClientHandler.h"
#include "controller/json_reply.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>

#include <glog/logging.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "common/utf8.h"
#include "controller/controller_context.h"
#include "controller/screen_codes.h"
#include "controller/state/CameraState.h"
#include "controller/tick.h"
#include "fifo_ipc/cmd_msg.h"

// Keys are the command names as CmdMessage::GetCmd returns them. A row with an empty reply type
// never gets a refusal sent, because refuse() skips it, and dispatch's broken-output shortcut
// never applies to it. refuseUnmetNeeds tests the flags in the order card, writable, idle camera,
// so takePhoto with no card answers "sdcard not insert" even while the camera is busy.
const std::map<std::string, ClientHandler::Command> ClientHandler::cmd_function_map_ = {
    {"listFile", {&ClientHandler::listFile, "fileList", kNeedsCard | kReadsOnly}},
    // answered by the "state" push to every client
    {"queryState", {&ClientHandler::tellState, "", kReadsOnly}},
    {"takePhoto",
     {&ClientHandler::handleTakePhoto, "takePhotoResult", kNeedsCard | kNeedsCardWritable | kNeedsIdleCamera}},
    // its in-use check follows the room check, in the handler
    {"startRecord", {&ClientHandler::handleRecordVideo, "startRecordResult", kNeedsCard | kNeedsCardWritable}},
    {"stopRecord", {&ClientHandler::handleStopRecordVideo, "stopRecordResult", 0}},
    {"startLive", {&ClientHandler::handleStartLive, "startLiveResult", kNeedsIdleCamera}},
    {"stopLive", {&ClientHandler::handleStopLive, "stopLiveResult", 0}},
    // deleteFile and bulkDelete check their arguments before the USB host,
    // in the handler
    {"deleteFile", {&ClientHandler::handleDeleteFile, "deleteFileResult", 0}},
    {"queryCamera", {&ClientHandler::handleQueryCamera, "cameraState", kReadsOnly}},
    {"setCamera", {&ClientHandler::handleSetCamera, "setCameraResult", 0}},
    {"startPreview", {&ClientHandler::handleStartPreview, "startPreviewResult", kNeedsIdleCamera}},
    {"stopPreview", {&ClientHandler::handleStopPreview, "stopPreviewResult", 0}},
    {"realtimeSnapshot",
     {&ClientHandler::handleRealtimeSnapshot, "realtimeSnapshotResult", kNeedsCard | kNeedsCardWritable}},
    {"querySDCard", {&ClientHandler::handleQuerySDCard, "querySDCardResult", kNeedsCard | kReadsOnly}},
    {"queryCamera2", {&ClientHandler::handleQueryCamera2, "queryCamera2Result", kReadsOnly}},
    {"queryKernelVersion", {&ClientHandler::handleQueryKernelVersion, "queryKernelVersionResult", kReadsOnly}},
    {"listLog", {&ClientHandler::handleListLog, "listLogResult", kReadsOnly}},
    {"queryStatistic", {&ClientHandler::handleQueryStatistic, "queryStatisticResult", kReadsOnly}},
    {"changeAPPassword", {&ClientHandler::handleChangeAPPassword, "changeAPPasswordResult", 0}},
    {"heartTest", {&ClientHandler::handleHeartTest, "heartTestResult", kReadsOnly}},
    {"bulkDelete", {&ClientHandler::handleBulkDelete, "bulkDeleteResult", 0}},
    {"setOffset", {&ClientHandler::handleSetOffset, "setOffsetResult", 0}},
    {"queryOffset", {&ClientHandler::handleQueryOffset, "queryOffsetResult", kReadsOnly}},
    {"setID", {&ClientHandler::handleSetID, "setIDResult", 0}},
    {"queryID", {&ClientHandler::handleQueryID, "queryIDResult", kReadsOnly}},
    {"syncTime", {&ClientHandler::handleSyncTime, "syncTimeResult", 0}},
    {"startRecordPreview", {&ClientHandler::handleStartRecordPreiview, "startRecordPreviewResult", kNeedsIdleCamera}},
    {"stopRecordPreview", {&ClientHandler::handleStopRecordPreview, "stopRecordPreviewResult", 0}},
    {"queryVersion", {&ClientHandler::handleQueryVersion, "queryVersionResult", kReadsOnly}},
    {"takeGainPhoto", {&ClientHandler::handleTakeGainPhoto, "", 0}},
    {"queryAppConfig", {&ClientHandler::handleQueryAppConfig, "queryAppConfigResult", kReadsOnly}},
    {"setUserProperty", {&ClientHandler::handleSetUserProperty, "setUserPropertyResult", 0}},
    {"queryUserProperty", {&ClientHandler::handleQueryUserProperty, "queryUserPropertyResult", kReadsOnly}},
    {"setAutoExposureParam", {&ClientHandler::handleSetAutoExposureParam, "setAutoExposureParamResult", 0}},
    {"setAudioDenoise", {&ClientHandler::handleSetAudioDenoise, "setAudioDenoiseResult", 0}},
};

// The connections call back with each complete line, and only LineResult::named goes back to them,
// telling whether that line named a known command.
ClientHandler::ClientHandler(Context& ctx, ClientConnections::Timings timings)
    : ctx_(ctx),
      clients_(
          ctx.base_, [this](std::string const& line, bufferevent* client) { return handle(line, client).named; },
          timings) {}

// Fills result step by step. A line that does not parse is handled but not named. An unknown
// command, or a row without a handler, leaves both fields false. A named command ends with either
// the refusal's result or the handler's result.
void ClientHandler::dispatch(std::string const& line, bufferevent* client, LineResult& result) {
    std::shared_ptr<CmdMessage> msg = CmdMessage::CreateWithCmdString(line);
    if (!msg) {
        LOG(INFO) << "cmd parse err ";
        result.handled = true;
        return;
    }
    auto it = cmd_function_map_.find(msg->GetCmd());
    if (it == cmd_function_map_.end() || !it->second.handler) return;
    result.named = true;
    const Command& cmd = it->second;
    // a command that only reads and answers its sender leaves nothing once
    // the sender is gone; one with effects (or a push to all) still runs
    if ((cmd.flags & kReadsOnly) && !cmd.reply_type.empty() && clients_.outputBroken(client)) {
        result.handled = true;
        return;
    }
    // commands that only read leave the lenses as they are; any other may
    // change what they report (a worker's setting, a job)
    if (!(cmd.flags & kReadsOnly)) ++lens_changes_;
    // the refusals and the handler answer through the row's reply type
    struct Running {
        // Puts back the earlier running_ whenever dispatch leaves, including through an exception
        // from a handler. replyType() then returns to "" (or to an outer row if dispatch is
        // re-entered), and later refusals made outside a command send nothing.
        Command const*& slot;
        Command const* outer;
        ~Running() { slot = outer; }
    } running{running_, running_};
    running_ = &cmd;
    // The needs are checked only after running_ points at the row, because their refusals take the
    // reply type from it. When a refusal comes back, its value replaces the handler's result and
    // the handler never runs.
    std::optional<bool> refused = refuseUnmetNeeds(cmd, client);
    result.handled = refused ? *refused : cmd.handler(this, *msg, client);
}

// Stops at the first unmet need. A card failure returns false even when the refusal was sent,
// because checkSDCard reports only on the card. The other two needs pass on refuse()'s result.
// nullopt means every flagged need holds, as it does for a row whose flags are 0.
std::optional<bool> ClientHandler::refuseUnmetNeeds(Command const& cmd, bufferevent* client) {
    if ((cmd.flags & kNeedsCard) && !checkSDCard(client)) return false;
    if (cmd.flags & kNeedsCardWritable) {
        if (std::optional<bool> refused = refuseWhileCardWithHost(client)) return refused;
    }
    if (cmd.flags & kNeedsIdleCamera) return refuseWhileCameraInUse(client);
    return std::nullopt;
}

// Gives the handler's result for a refusal: whether the "what" reply reached the client's
// connection. With no running row it returns false and writes nothing.
bool ClientHandler::refuse(bufferevent* client, std::string const& what) {
    // outside a command nobody waits for the refusal
    if (replyType().empty()) return false;
    return replyWhat(client, what);
}

std::optional<bool> ClientHandler::refuseWhileCardWithHost(bufferevent* client) {
    // nothing may write the card while a USB host has it
    if (!ctx_.usb_device_mode_) return std::nullopt;
    return refuse(client, "sdcard in usb mode");
}

// Any screen type other than kIdle refuses. The type is read at each call, so a screen change made
// earlier in the same handler is seen.
std::optional<bool> ClientHandler::refuseWhileCameraInUse(bufferevent* client) {
    if (ctx_.currentType() == state_type::kIdle) return std::nullopt;
    return refuse(client, "camera in use");
}

// Recurses with the repaired text, so the original bytes are never written. latest_only passes
// through unchanged.
bool ClientHandler::sendMsg(bufferevent* client, std::string const& text, bool latest_only) {
    // a stored text that is not UTF-8 (a file of an older firmware, a tool's
    // output) must not make the line invalid JSON for a strict client
    if (!pnocamera::isValidUtf8(text)) {
        LOG(WARNING) << "reply not UTF-8, odd bytes replaced";
        return sendMsg(client, pnocamera::toValidUtf8(text), latest_only);
    }
    return clients_.write(client, text, latest_only);
}

// Returns false if any client's write failed, but never stops early. With no clients connected it
// returns true.
bool ClientHandler::broadcastMsg(std::string const& text, bool latest_only) {
    // every client gets the push, whatever happened to the others
    bool ok = true;
    for (bufferevent* client : clients_.list()) {
        if (!sendMsg(client, text, latest_only)) ok = false;
    }
    return ok;
}

// A reply with only the type and the code; the empty lambda adds no body keys.
std::string ClientHandler::codeReply(std::string const& type, bool code) {
    return writeJsonObject(type, &code, [](JsonWriter&) {});
}

// The code is always false, followed by "what" with the reason. The length is passed explicitly,
// so the reason is written in full even if it contains a NUL byte.
std::string ClientHandler::whatReply(std::string const& type, std::string const& what) {
    const bool code = false;
    return writeJsonObject(type, &code, [&](JsonWriter& w) {
        w.Key("what");
        w.String(what.c_str(), static_cast<rapidjson::SizeType>(what.size()));
    });
}

// Uses at(), so a name missing from the table throws std::out_of_range rather than adding a row.
std::string const& ClientHandler::replyTypeOf(std::string const& cmd) { return cmd_function_map_.at(cmd).reply_type; }

// Returns a reference, so the empty case needs a static string that outlives the call.
std::string const& ClientHandler::replyType() const {
    static const std::string none;
    return running_ ? running_->reply_type : none;
}

bool ClientHandler::replyCode(bufferevent* client, bool code) { return sendMsg(client, codeReply(replyType(), code)); }

bool ClientHandler::replyWhat(bufferevent* client, std::string const& what) {
    return sendMsg(client, whatReply(replyType(), what));
}

// Refreshes supported_ from checkIsVfat on every call before testing it, so later SDCardIsInsert
// and state pushes report this result. No card gives the reason "sdcard not insert"; an inserted
// card that fails the check gives "sdcard not supported".
bool ClientHandler::checkSDCard(bufferevent* client) {
    ctx_.sdcard_.supported_ = ctx_.sdcard_.checkIsVfat();
    if (ctx_.sdcard_.inserted_ && ctx_.sdcard_.supported_) return true;
    refuse(client, ctx_.sdcard_.inserted_ ? "sdcard not supported" : "sdcard not insert");
    return false;
}

namespace {

// Builds each push the same way as the replies. prepareOK passes a null code pointer, while the
// other pushes pass kTrue or a result flag.
template <typename Body>
std::string push(const std::string& type, const bool* code, Body body) {
    return writeJsonObject(type, code, body);
}

// One shared true value, passed by address as the code of the pushes that always report success.
const bool kTrue = true;

}  // namespace

// The mode is read once before the JSON is built, so the lambda captures a plain number rather
// than the context.
bool ClientHandler::broadcastStateChanged() {
    int m = ctx_.currentType();
    return broadcastMsg(push("stateChanged", &kTrue, [m](JsonWriter& w) {
        w.Key("data");
        w.StartObject();
        w.Key("mode");
        w.Int(m);
        w.EndObject();
    }));
}

bool ClientHandler::broadcastPrepareOK() {
    int m = ctx_.currentType();
    return broadcastMsg(push("prepareOK", nullptr, [m](JsonWriter& w) {
        w.Key("data");
        w.StartObject();
        w.Key("mode");
        w.Int(m);
        w.EndObject();
    }));
}

// size is written unsigned and duration signed, each inside a "data" object.
bool ClientHandler::broadcastRecordState(unsigned size, int duration) {
    return broadcastMsg(push("recordState", &kTrue, [=](JsonWriter& w) {
        w.Key("data");
        w.StartObject();
        w.Key("size");
        w.Uint(size);
        w.Key("duration");
        w.Int(duration);
        w.EndObject();
    }));
}

bool ClientHandler::broadcastVRState(int duration) {
    return broadcastMsg(push("VRState", &kTrue, [=](JsonWriter& w) {
        w.Key("data");
        w.StartObject();
        w.Key("duration");
        w.Int(duration);
        w.EndObject();
    }));
}

bool ClientHandler::broadcastRecordSnapshot(std::string const& path) {
    return broadcastMsg(push("snapshot", &kTrue, [&](JsonWriter& w) {
        w.Key("data");
        w.StartObject();
        w.Key("path");
        w.String(path.c_str(), static_cast<rapidjson::SizeType>(path.size()));
        w.EndObject();
    }));
}

// The reply type is looked up by name, giving the same type as the command's own refusals. ok sets
// the code and picks the body: "data.path" on success, a "what" reason on failure.
bool ClientHandler::broadcastRealtimeSnapshot(std::string const& text, bool ok) {
    // the worker's result is the realtimeSnapshot command's late reply, to
    // every client
    return broadcastMsg(push(replyTypeOf("realtimeSnapshot"), &ok, [&](JsonWriter& w) {
        if (ok) {
            w.Key("data");
            w.StartObject();
            w.Key("path");
            w.String(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
            w.EndObject();
        } else {
            w.Key("what");
            w.String(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
        }
    }));
}

// Reports supported_ as last stored by checkSDCard and does not rerun the filesystem check. Only
// the inserted flag comes from the caller.
bool ClientHandler::broadSDCardIsInsert(bool inserted) {
    bool supported = ctx_.sdcard_.supported_;
    return broadcastMsg(push("SDCardIsInsert", &kTrue, [=](JsonWriter& w) {
        w.Key("data");
        w.StartObject();
        w.Key("isInsert");
        w.Bool(inserted);
        w.Key("isSupported");
        w.Bool(supported);
        w.EndObject();
    }));
}

// Negative battery readings are written as zero; for example, capacity -1 and voltage -1.0 become
// 0 and 0.0. The charging flag, the card flags and the mode are sent as read. The card flags are
// cached values and are not rechecked here.
bool ClientHandler::broadcastState() {
    BatteryReading b = readBattery();
    bool inserted = ctx_.sdcard_.inserted_;
    bool supported = ctx_.sdcard_.supported_;
    int m = ctx_.currentType();
    std::string state = push("state", &kTrue, [&](JsonWriter& w) {
        w.Key("data");
        w.StartObject();
        w.Key("battery");
        w.Int(b.capacity < 0 ? 0 : b.capacity);
        w.Key("voltage");
        w.Double(b.voltage < 0 ? 0.0 : b.voltage);
        w.Key("onCharge");
        w.Bool(b.charging);
        w.Key("sdcardInsert");
        w.Bool(inserted);
        w.Key("sdcardSupported");
        w.Bool(supported);
        w.Key("mode");
        w.Int(m);
        w.EndObject();
    });
    // a newer state replaces one a slow client has not been sent yet
    return broadcastMsg(state, /*latest_only=*/true);
}
