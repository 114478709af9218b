#include "controller/client_connections.h"

#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <glog/logging.h>

struct ClientCallbacks {
    static void onClientRead(bufferevent* bev, void* arg) { static_cast<ClientConnections*>(arg)->readLines(bev); }
    static void onClientWritten(bufferevent* bev, void* arg) {
        auto* self = static_cast<ClientConnections*>(arg);
        if (ClientConnections::Record* r = self->find(bev)) self->flushed(*r);
    }
    static void onClientEvent(bufferevent* bev, short events, void* arg) {
        auto* self = static_cast<ClientConnections*>(arg);
        ClientConnections::Record* r = self->find(bev);
        if (!r) return;
        if (events & BEV_EVENT_TIMEOUT) {
            LOG(WARNING) << "client left its replies unread, dropping client";
            self->end(*r, ClientConnections::Ending::logged);
            return;
        }
        if (!(events & (BEV_EVENT_EOF | BEV_EVENT_ERROR))) return;
        if (events & BEV_EVENT_ERROR) {
            LOG(ERROR) << "error on read event" << evutil_socket_error_to_string(EVUTIL_SOCKET_ERROR());
        }
        if ((events & BEV_EVENT_ERROR) && (events & BEV_EVENT_WRITING) && !r->input_ended) {
            // the peer takes nothing more; what it sent before still runs
            self->discardOutput(*r);
            return;
        }
        self->inputEnded(*r, (events & BEV_EVENT_ERROR) != 0);
    }
};

namespace {

// The peer's address bytes of a socket ("" when it has none).
std::string peerAddress(evutil_socket_t fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
    if (addr.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(addr).sin_addr;
        return std::string(reinterpret_cast<const char*>(&in), sizeof in);
    }
    if (addr.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr;
        return std::string(reinterpret_cast<const char*>(&in6), sizeof in6);
    }
    return {};
}

// Position of the first line end of the buffer at or after from; -1 if none.
ev_ssize_t lineEnd(evbuffer* buf, size_t from, size_t* eol_len) {
    if (from >= evbuffer_get_length(buf)) return -1;
    evbuffer_ptr start;
    evbuffer_ptr_set(buf, &start, from, EVBUFFER_PTR_SET);
    return evbuffer_search_eol(buf, &start, eol_len, EVBUFFER_EOL_LF).pos;
}

}  // namespace

ClientConnections::ClientConnections(event_base* const& base, LineHandler on_line, Timings timings)
    : base_(base), on_line_(std::move(on_line)), timings_(timings) {}

ClientConnections::~ClientConnections() { clear(); }

ClientConnections::Record* ClientConnections::find(bufferevent* client) const {
    auto it = records_.find(client);
    return it == records_.end() ? nullptr : it->second.get();
}

std::vector<bufferevent*> ClientConnections::list() const {
    std::vector<bufferevent*> out;
    out.reserve(records_.size());
    for (const auto& entry : records_) out.push_back(entry.first);
    std::sort(out.begin(), out.end());
    return out;
}

bufferevent* ClientConnections::accept(evutil_socket_t fd) {
    if (records_.size() >= kMaxClients) {
        // a newcomer always gets in: another connection makes room
        auto now = Clock::now();
        if (now - last_refusal_log_ >= std::chrono::seconds(1)) {
            last_refusal_log_ = now;
            LOG(ERROR) << "too many clients, connection closed";
        }
        end(evictionVictim(), Ending::logged);
    }
    bufferevent* bev = bufferevent_socket_new(base_, fd, BEV_OPT_CLOSE_ON_FREE);
    if (!bev) {
        evutil_closesocket(fd);
        LOG(ERROR) << "no buffer event for client";
        return nullptr;
    }
    auto record = std::make_unique<Record>();
    record->bev.reset(bev);
    record->address = peerAddress(fd);
    record->accepted = ++accepts_;
    record->last_input_at = record->line_arrivals.window_start = Clock::now();
    bufferevent_setcb(bev, ClientCallbacks::onClientRead, ClientCallbacks::onClientWritten,
                      ClientCallbacks::onClientEvent, this);
    // lines wait in the input as they came; past this much nothing more is
    // read until their turns have taken some
    bufferevent_setwatermark(bev, EV_READ, 0, kMaxWaitingInput);
    bufferevent_enable(bev, EV_READ | EV_WRITE);
    records_.emplace(bev, std::move(record));
    LOG(INFO) << "new client connected" << records_.size();
    return bev;
}

void ClientConnections::Arrivals::roll(Clock::time_point now, Clock::duration window) {
    if (now - window_start >= 2 * window) {
        previous = current = 0;
        window_start = now;
    } else if (now - window_start >= window) {
        previous = current;
        current = 0;
        window_start += window;
    }
}

void ClientConnections::Arrivals::add(size_t bytes, Clock::time_point now, Clock::duration window) {
    roll(now, window);
    current += bytes;
}

size_t ClientConnections::Arrivals::within(Clock::time_point now, Clock::duration window) const {
    Arrivals a = *this;
    a.roll(now, window);
    if (window <= Clock::duration::zero()) return a.current;
    double older_share = 1.0 - std::chrono::duration<double>(now - a.window_start) / window;
    return a.current + static_cast<size_t>(static_cast<double>(a.previous) * std::max(0.0, older_share));
}

std::optional<ClientConnections::Use> ClientConnections::lastUse(const Record& r, Clock::time_point now) const {
    // lines that named no command make a client no user, however fast it
    // sends the next
    if (!r.last_command && r.line_received) return std::nullopt;
    if (r.line_arrivals.within(now, timings_.upload_window) >= kUploadBytes) return Use{now, uses_ + 1};
    return r.last_command;
}

std::vector<const ClientConnections::Record*> ClientConnections::protectedPlaces(Clock::time_point now) const {
    struct Candidates {
        const Record* longest = nullptr;
        const Record* latest = nullptr;
    };
    std::unordered_map<std::string, Candidates> per_address;
    for (const auto& entry : records_) {
        const Record& r = *entry.second;
        // a connection whose peer is gone is of no use to anyone
        if (!r.last_command || r.output_broken || now - r.last_command->at >= timings_.active_window) continue;
        Candidates& c = per_address[r.address];
        if (!c.longest || r.accepted < c.longest->accepted) c.longest = &r;
        if (!c.latest || r.last_command->order > c.latest->last_command->order) c.latest = &r;
    }
    std::vector<const Record*> places;
    places.reserve(2 * per_address.size());
    for (const auto& entry : per_address) {
        places.push_back(entry.second.longest);
        if (entry.second.latest != entry.second.longest) places.push_back(entry.second.latest);
    }
    if (places.size() > kMaxProtected) {
        auto longer = [](const Record* a, const Record* b) { return a->accepted < b->accepted; };
        std::nth_element(places.begin(), places.begin() + kMaxProtected, places.end(), longer);
        places.resize(kMaxProtected);
    }
    return places;
}

ClientConnections::Record& ClientConnections::evictionVictim() const {
    static_assert(kMaxProtected < kMaxClients, "a newcomer always finds a place to take");
    const auto now = Clock::now();
    const std::vector<const Record*> guarded = protectedPlaces(now);
    std::unordered_map<std::string, long> per_address;
    for (const auto& entry : records_) ++per_address[entry.second->address];
    // The order of going, first to last. A client that is leaving with lines
    // still waiting goes only when no other can: every line it sent runs.
    // Of the others:
    //   1. one that never used the protocol (junk), of the address holding
    //      the most connections and unheard longest first (a phone that only
    //      listens outlasts a host's silent connections);
    //   2. one that used it last before the active window (a dead link),
    //      the oldest use first;
    //   3. the address holding the most connections, of it the oldest use
    //      first.
    auto order = [&](const Record& r) {
        const bool leaving = r.input_ended && r.in_rotation;
        const std::optional<Use> use = lastUse(r, now);
        if (!use) return std::make_tuple(leaving, 1, -per_address[r.address], r.last_input_at, r.accepted);
        if (now - use->at >= timings_.active_window) return std::make_tuple(leaving, 2, 0L, use->at, use->order);
        return std::make_tuple(leaving, 3, -per_address[r.address], use->at, use->order);
    };
    Record* victim = nullptr;
    decltype(order(*records_.begin()->second)) victim_order{};
    for (const auto& entry : records_) {
        Record& r = *entry.second;
        if (std::find(guarded.begin(), guarded.end(), &r) != guarded.end()) continue;
        auto o = order(r);
        if (!victim || o < victim_order) {
            victim = &r;
            victim_order = o;
        }
    }
    return *victim;
}

bool ClientConnections::readLines(bufferevent* client) {
    Record* r = find(client);
    if (!r) return false;
    r->last_input_at = Clock::now();
    if (r->overflowed) {
        // it goes at the next turn of the loop
        evbuffer_drain(r->input(), evbuffer_get_length(r->input()));
        setUnfinished(*r, 0);
        return true;
    }
    // a client in the rotation has its input bounded by the watermark; of
    // the others only the new bytes can hold a line end
    if (r->in_rotation) return true;
    return afterInput(*r, r->unfinished);
}

bool ClientConnections::afterInput(Record& r, size_t scanned_from) {
    if (queueLines(r, scanned_from)) return true;
    if (r.input_ended) {
        finishOrDrain(r);
        return false;
    }
    return boundUnfinished(r);
}

bool ClientConnections::queueLines(Record& r, size_t scanned_from) {
    size_t eol = 0;
    if (lineEnd(r.input(), scanned_from, &eol) < 0) return false;
    setUnfinished(r, 0);
    r.line_received = true;
    if (!r.in_rotation) {
        r.in_rotation = true;
        ready_.push_back(&r);
    }
    schedule(serve_);
    return true;
}

bool ClientConnections::boundUnfinished(Record& r) {
    size_t left = evbuffer_get_length(r.input());
    if (dropIfTooLong(r, left)) return false;
    if (left > r.unfinished) r.line_arrivals.add(left - r.unfinished, Clock::now(), timings_.upload_window);
    setUnfinished(r, left);
    bool kept = true;
    while (unfinished_total_ > kMaxUnfinishedInput) {
        Record* most = nullptr;
        for (const auto& entry : records_)
            if (!most || entry.second->unfinished > most->unfinished) most = entry.second.get();
        if (most == &r) kept = false;
        drop(*most, "client input over the bound, dropping client");
    }
    return kept;
}

bool ClientConnections::dropIfTooLong(Record& r, size_t line_length) {
    if (line_length <= kMaxLine) return false;
    drop(r, "client line too long, dropping client");
    return true;
}

void ClientConnections::setUnfinished(Record& r, size_t bytes) {
    unfinished_total_ = unfinished_total_ - r.unfinished + bytes;
    r.unfinished = bytes;
}

std::optional<size_t> ClientConnections::nextLineLength(Record& r, size_t& eol_length) {
    evbuffer* input = r.input();
    for (;;) {
        ev_ssize_t at = lineEnd(input, 0, &eol_length);
        if (at < 0) return std::nullopt;
        if (at > 0) return static_cast<size_t>(at);
        evbuffer_drain(input, eol_length);
    }
}

void ClientConnections::schedule(Later& later) {
    if (later.pending) return;
    if (!later.timer) {
        later.timer.reset(evtimer_new(
            base_,
            [](evutil_socket_t, short, void* arg) {
                Later& l = *static_cast<Later*>(arg);
                l.pending = false;
                (l.self->*l.run)();
            },
            &later));
        CHECK(later.timer) << "no timer for the clients";
    }
    later.pending = true;
    // a timer, not an activation: what it runs comes after the loop has
    // polled the buttons and the other clients again
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(later.delay).count();
    timeval tv = {static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    evtimer_add(later.timer.get(), &tv);
}

void ClientConnections::serveTurn() {
    auto start = Clock::now();
    auto spent = [&] { return Clock::now() - start >= timings_.turn_budget; };
    for (size_t turns = ready_.size(); turns > 0 && !ready_.empty(); --turns) {
        Record* r = ready_.front();
        ready_.pop_front();
        r->in_rotation = false;
        bufferevent* client = r->bev.get();
        std::string line;
        for (size_t n = 0; r && n < kLinesPerTurn; ++n) {
            // a slow line (one that runs programs) spends the turn's budget
            if (n > 0 && spent()) break;
            if (r->overflowed) break;
            size_t eol = 0;
            std::optional<size_t> length = nextLineLength(*r, eol);
            if (!length) break;
            // the same bound as for a line still growing, whatever came before it
            if (dropIfTooLong(*r, *length)) {
                r = nullptr;
                break;
            }
            line.resize(*length);
            evbuffer_remove(r->input(), &line[0], line.size());
            evbuffer_drain(r->input(), eol);
            bool named = on_line_(line, client);
            r = find(client);
            if (r && named) r->last_command = Use{Clock::now(), ++uses_};
        }
        // back in the rotation while lines wait; a leaving client whose
        // lines have all run is finished
        if (r && !r->overflowed) afterInput(*r, 0);
        if (spent()) break;
    }
    if (!ready_.empty()) schedule(serve_);
}

void ClientConnections::inputEnded(Record& r, bool broken) {
    r.input_ended = true;
    bufferevent_disable(r.bev.get(), EV_READ);
    if (broken) discardOutput(r);
    // every complete line it sent still runs in its turns
    if (!r.in_rotation) afterInput(r, r.unfinished);
}

void ClientConnections::finishOrDrain(Record& r) {
    // an unfinished last line is never run
    setUnfinished(r, 0);
    evbuffer_drain(r.input(), evbuffer_get_length(r.input()));
    if (r.drained()) {
        end(r, Ending::logged);
        return;
    }
    // the last replies go out first (the write callback ends it)
    timeval limit = {static_cast<time_t>(kDrainTimeout.count()), 0};
    bufferevent_set_timeouts(r.bev.get(), nullptr, &limit);
}

void ClientConnections::flushed(Record& r) {
    releaseHeld(r);
    if (r.drained()) end(r, Ending::logged);
}

void ClientConnections::releaseHeld(Record& r) {
    if (!r.held_push) return;
    std::string text = std::move(*r.held_push);
    r.held_push.reset();
    send(r, text);
    if (r.after_held) evbuffer_add_buffer(r.output(), r.after_held.get());
}

void ClientConnections::discardOutput(Record& r) {
    r.output_broken = true;
    evbuffer_drain(r.output(), evbuffer_get_length(r.output()));
    r.held_push.reset();
    r.after_held.reset();
}

bool ClientConnections::write(bufferevent* client, const std::string& text, bool latest_only) {
    Record* r = find(client);
    if (!r || r->overflowed || r->output_broken) return false;
    // a client that left this much unread is dropped; one that keeps up gets
    // every message whole, however long (a full card's listing)
    if (evbuffer_get_length(r->output()) + r->heldBytes() > kMaxQueuedOutput) {
        markOverflowed(*r);
        return false;
    }
    if (r->held_push || (latest_only && evbuffer_get_length(r->output()) >= kOutputAhead))
        return hold(*r, text, latest_only);
    return send(*r, text);
}

bool ClientConnections::hold(Record& r, const std::string& text, bool latest_only) {
    if (!latest_only) {
        // after the held push, in order
        if (!r.after_held) r.after_held.reset(evbuffer_new());
        return r.after_held && evbuffer_add(r.after_held.get(), text.data(), text.size()) == 0 &&
               evbuffer_add(r.after_held.get(), "\n", 1) == 0;
    }
    // of the pushes that only tell how things stand a slow reader gets the
    // latest, not every one another client asked for: the older one goes,
    // and what came after it moves ahead of the newer
    if (r.held_push && r.after_held) evbuffer_add_buffer(r.output(), r.after_held.get());
    r.held_push = text;
    return true;
}

bool ClientConnections::send(Record& r, const std::string& text) {
    bufferevent* client = r.bev.get();
    size_t sent = 0;
    int fd = bufferevent_getfd(client);
    if (fd >= 0 && evbuffer_get_length(r.output()) == 0) {
        // nothing queued before it: hand the line to the socket at once and
        // queue only what it did not take
        char nl = '\n';
        iovec parts[2] = {{const_cast<char*>(text.data()), text.size()}, {&nl, 1}};
        msghdr m{};
        m.msg_iov = parts;
        m.msg_iovlen = 2;
        ssize_t n = sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN)) {
            // the peer has gone; what it sent before still runs
            discardOutput(r);
            return false;
        }
        sent = n > 0 ? static_cast<size_t>(n) : 0;
        if (sent == text.size() + 1) return true;
    }
    if (sent < text.size() && bufferevent_write(client, text.data() + sent, text.size() - sent) != 0) return false;
    return bufferevent_write(client, "\n", 1) == 0;
}

bool ClientConnections::outputBroken(bufferevent* client) const {
    Record* r = find(client);
    return r && r->output_broken;
}

void ClientConnections::markOverflowed(Record& r) {
    if (r.overflowed) return;
    r.overflowed = true;
    LOG(ERROR) << "client output overflow, dropping client";
    schedule(drop_);
}

void ClientConnections::dropOverflowed() {
    std::vector<Record*> doomed;
    for (const auto& entry : records_)
        if (entry.second->overflowed) doomed.push_back(entry.second.get());
    for (Record* r : doomed) end(*r, Ending::logged);
}

void ClientConnections::drop(Record& r, const char* why) {
    LOG(ERROR) << why;
    end(r, Ending::logged);
}

void ClientConnections::clear() {
    while (!records_.empty()) end(*records_.begin()->second, Ending::quiet);
    // the loop is ending: nothing is left for it to run
    for (Later* later : {&serve_, &drop_, &trim_}) {
        later->timer.reset();
        later->pending = false;
    }
}

void ClientConnections::end(Record& r, Ending how) {
    setUnfinished(r, 0);
    ready_.erase(std::remove(ready_.begin(), ready_.end(), &r), ready_.end());
    records_.erase(r.bev.get());
    if (how == Ending::quiet) return;
    LOG(INFO) << "client disconnected ..";
    schedule(trim_);
}

void ClientConnections::trimHeap() { malloc_trim(0); }
