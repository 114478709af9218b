// The controller's context in the test's own process, with its event base
// and clients on socket pairs: the handler's end of each pair is taken as
// the listener takes a connection, so its input runs the daemon's own line
// path. Shared by the in-process tests and the protocol fuzzer.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>

#include "controller/client_connections.h"
#include "controller/controller_context.h"

// The steps of the client connections that the in-process tests and the
// fuzzer drive or look at directly.
struct ClientConnectionsSeam {
    static size_t size(const ClientConnections& c) { return c.records_.size(); }
    static bool contains(const ClientConnections& c, bufferevent* client) { return c.find(client) != nullptr; }
    static bool readLines(ClientConnections& c, bufferevent* client) { return c.readLines(client); }
    // Reads what the client's socket holds now and takes it in as the read
    // callback does, without a turn of the loop.
    static bool readNow(ClientConnections& c, bufferevent* client) {
        evbuffer* input = bufferevent_get_input(client);
        // a socket's buffered event lets only its own reads add to the input
        evbuffer_unfreeze(input, 0);
        evbuffer_read(input, bufferevent_getfd(client), -1);
        evbuffer_freeze(input, 0);
        return c.readLines(client);
    }
    static void serveTurn(ClientConnections& c) { c.serveTurn(); }
    // The peer address the rules see for a client (a socket pair has none).
    static void setAddress(ClientConnections& c, bufferevent* client, const std::string& address) {
        if (ClientConnections::Record* r = c.find(client)) r->address = address;
    }
    // Puts the client's last command (and last input) the given time back.
    static void age(ClientConnections& c, bufferevent* client, std::chrono::milliseconds by) {
        ClientConnections::Record* r = c.find(client);
        if (!r) return;
        if (r->last_command) r->last_command->at -= by;
        r->last_input_at -= by;
    }
    // The client's input ends (its peer shut its sending side) with what it
    // sent still waiting, whatever the loop has read of the end.
    static void endInput(ClientConnections& c, bufferevent* client) {
        if (ClientConnections::Record* r = c.find(client)) c.inputEnded(*r, false);
    }
    static bool isDropping(const ClientConnections& c, bufferevent* client) {
        ClientConnections::Record* r = c.find(client);
        return r && r->overflowed;
    }
    // Frees a client without running what it still sent.
    static bool remove(ClientConnections& c, bufferevent* client) {
        ClientConnections::Record* r = c.find(client);
        if (!r) return false;
        c.end(*r, ClientConnections::Ending::quiet);
        return true;
    }
    // Complete, non-empty lines of the client waiting to be handled.
    static size_t waitingLines(const ClientConnections& c, bufferevent* client) {
        if (!c.find(client)) return 0;
        evbuffer* input = bufferevent_get_input(client);
        size_t lines = 0, from = 0, eol = 0;
        while (from < evbuffer_get_length(input)) {
            evbuffer_ptr start;
            evbuffer_ptr_set(input, &start, from, EVBUFFER_PTR_SET);
            ev_ssize_t at = evbuffer_search_eol(input, &start, &eol, EVBUFFER_EOL_LF).pos;
            if (at < 0) break;
            if (static_cast<size_t>(at) > from) ++lines;
            from = static_cast<size_t>(at) + eol;
        }
        return lines;
    }
};

class InProcessController {
public:
    explicit InProcessController(ClientConnections::Timings timings = {})
        : ctx_(std::make_unique<Context>(timings)), base_(event_base_new()) {
        ctx_->base_ = base_;
    }
    ~InProcessController() {
        endClients(*ctx_);
        dropClients();
        ctx_.reset();
        event_base_free(base_);
    }
    InProcessController(const InProcessController&) = delete;
    InProcessController& operator=(const InProcessController&) = delete;

    Context& ctx() { return *ctx_; }
    ClientHandler& handler() { return ctx_->client_handler_; }
    event_base* base() { return base_; }

    // A connected client: the test's end of the pair, -1 when the handler
    // refused it (the test's end is then closed by the handler's close).
    // The handler's end is in bev (nullptr when refused).
    int addClient(bufferevent** bev = nullptr) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) != 0) return -1;
        bufferevent* b = handler().clients_.accept(sv[0]);
        if (bev) *bev = b;
        peers_.push_back(sv[1]);
        return sv[1];
    }

    // Runs what is ready in the loop (reads, writes, deferred drops).
    void spin() {
        for (int i = 0; i < 20; i++) event_base_loop(base_, EVLOOP_NONBLOCK);
    }

    // What the client's end has received by now.
    std::string received(int fd) {
        spin();
        std::string out;
        char buf[65536];
        for (;;) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }

    // Frees every client and closes the test's ends.
    void dropClients() {
        handler().clients_.clear();
        for (int fd : peers_) close(fd);
        peers_.clear();
    }

private:
    std::unique_ptr<Context> ctx_;
    event_base* base_;
    std::vector<int> peers_;
};
