// The connections of the TCP port, apart from what their lines mean: accept
// under the client limit and its eviction, the input bounds, the fair turns
// of the clients' lines, the output bound, and the end of a connection
// (drained once all it sent has run, or dropped by the controller).
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <event2/util.h>

#include "controller/event_ptr.h"

class ClientConnections {
public:
    // Runs one complete, non-empty line of the client; true when the line
    // named a command (the client is then heard using the protocol).
    using LineHandler = std::function<bool(std::string const& line, bufferevent* client)>;

    // A client that stopped reading is dropped when a message comes while
    // more than this waits unread.
    static constexpr size_t kMaxQueuedOutput = 1 << 20;
    // At most this many clients at once; a further connection always gets in
    // by closing one that holds no protected place (evictionVictim).
    static constexpr size_t kMaxClients = 64;
    // Places protected against newcomers: one a peer address at the most.
    static constexpr size_t kMaxProtected = kMaxClients / 4;
    // A client that ran a command this recently may hold a protected place.
    static constexpr std::chrono::seconds kActiveWindow{5};
    // Past this much waiting in a client's output, a latest-only push is
    // held back, and replaced by a newer one, until the output has gone.
    static constexpr size_t kOutputAhead = 64 * 1024;
    // Lines of one client handled in one turn of the loop; the rest wait for
    // later turns, so other clients and the buttons get in between.
    static constexpr size_t kLinesPerTurn = 4;
    // A turn stops handling client lines once it has taken this long.
    static constexpr std::chrono::milliseconds kTurnBudget{20};
    // A client's input is not read further while this much of it waits: its
    // lines stay there as they came and are cut only when their turn comes,
    // so what waits costs its bytes and no more.
    static constexpr size_t kMaxWaitingInput = 128 * 1024;
    // A client whose line grows past this is dropped, whether it is still
    // unfinished or cut complete behind other lines. The longest request the
    // commands' own bounds take (a 256-byte key and a 64 KiB value, written
    // without escapes) fits.
    static constexpr size_t kMaxLine = 68 * 1024;
    // Bound on the unfinished lines of all clients together; past it the
    // client holding the most is dropped.
    static constexpr size_t kMaxUnfinishedInput = 2 << 20;
    // A client that has stopped sending is given this long to take its last
    // replies.
    static constexpr std::chrono::seconds kDrainTimeout{30};

    ClientConnections(event_base* const& base, LineHandler on_line);
    ~ClientConnections();
    ClientConnections(const ClientConnections&) = delete;
    ClientConnections& operator=(const ClientConnections&) = delete;

    // The one way in: a connection the listener accepted, read and written
    // through a buffered event of its own record. When kMaxClients are
    // connected already, one of them is closed first (evictionVictim).
    // nullptr (and the socket closed) when no buffered event could be made.
    bufferevent* accept(evutil_socket_t fd);

    // Queues the text and "\n" on the client, in order. A latest_only
    // message (a push that tells how things stand) replaces one of its kind
    // still held back unsent. False when the client is being dropped, its
    // peer takes nothing more, or the output bound was passed (the client is
    // then dropped at the next turn of the loop).
    bool write(bufferevent* client, const std::string& text, bool latest_only = false);
    // The peer has gone: nothing written to it arrives.
    bool outputBroken(bufferevent* client) const;

    // Frees every client without running what they still sent (the loop's
    // end).
    void clear();
    // The clients in set order.
    std::vector<bufferevent*> list() const;

    // Seams the tests set, so that the machine's speed cannot end a
    // client's protection or a turn early (kActiveWindow, kTurnBudget).
    std::chrono::milliseconds active_window_ = kActiveWindow;
    std::chrono::milliseconds turn_budget_ = kTurnBudget;

private:
    // One connected client: its buffered event (whose input holds the lines it
    // sent and that wait for their turns), its peer and where it stands.
    struct Record {
        BufferEventPtr bev;
        std::string address;                          // the peer's address bytes ("" for a local pair)
        std::chrono::steady_clock::time_point heard;  // last bytes received
        std::chrono::steady_clock::time_point since;  // connected
        // a line naming a command last run (none yet: unset)
        std::optional<std::chrono::steady_clock::time_point> ran;
        size_t unfinished = 0;       // input bytes without a line end, in the total
        bool in_turn = false;        // a complete line waits: in ready_
        bool input_ended = false;    // the peer sends nothing more
        bool output_broken = false;  // the peer takes nothing more
        bool overflowed = false;     // dropped at the next turn of the loop
        // a latest-only push held back behind kOutputAhead, and the messages
        // that came after it (in order, as bytes)
        bool holds_latest = false;
        std::string latest;
        EvBufferPtr after;

        evbuffer* input() const { return bufferevent_get_input(bev.get()); }
        evbuffer* output() const { return bufferevent_get_output(bev.get()); }
        size_t heldBytes() const {
            if (!holds_latest) return 0;
            return latest.size() + 1 + (after ? evbuffer_get_length(after.get()) : 0);
        }
    };
    // A call the loop makes once, after this turn or after its delay;
    // asking again before it ran changes nothing.
    struct Later {
        ClientConnections* self;
        void (ClientConnections::*run)();
        std::chrono::milliseconds delay;
        EventPtr timer{};
        bool pending = false;
    };
    // Whether the end of a client is logged ("client disconnected ..").
    enum class Ending { logged, quiet };

    friend struct ClientCallbacks;
    // The tests' way to the rest (tests/in_process.h).
    friend struct ClientConnectionsSeam;

    Record* find(bufferevent* client) const;
    // The client to close for a newcomer when the set is full. Protected:
    // of each peer address the connection that most recently ran a command,
    // within active_window_; of those the kMaxProtected connected longest.
    // Of the others, those with no complete line waiting go first; then,
    // of the peer address holding the most connections, the one from which
    // nothing has arrived for the longest time.
    Record& evictionVictim() const;
    // New input of the client: its complete lines wait for their turns and
    // the input bounds are held. False when the client was dropped.
    bool readLines(bufferevent* client);
    // One turn of client lines: up to kLinesPerTurn of each client with
    // lines waiting, in rotation, within turn_budget_ (a client's first line
    // of the turn always runs); further turns come after the loop's other
    // events.
    void serveTurn();
    // The one way out.
    void end(Record& r, Ending how);
    void drop(Record& r, const char* why);
    void inputEnded(Record& r, bool broken);
    void flushed(Record& r);
    // A latest-only push held back, with what came after it, goes to the
    // output once the output is below kOutputAhead.
    void releaseHeld(Record& r);
    void discardOutput(Record& r);
    // The two halves of write: a message held back behind a latest-only push
    // (or as one), and one handed on to the output.
    bool hold(Record& r, const std::string& text, bool latest_only);
    bool send(Record& r, const std::string& text);
    enum class Cut { line, none, too_long };
    // Cuts the client's next non-empty line from its input: none when no
    // complete line is left, too_long (nothing cut) when it is over kMaxLine.
    static Cut nextLine(Record& r, std::string& line);
    // After the client's lines were served or its input grew: whether it has
    // a line waiting (then it is in the rotation) or only an unfinished one
    // (then the bounds on unfinished input hold). False when it was dropped.
    bool settle(Record& r, size_t scanned_from);
    void setUnfinished(Record& r, size_t bytes);
    void finishIfDrained(Record& r);
    void markOverflowed(Record& r);
    void dropOverflowed();
    void trimHeap();
    void schedule(Later& later);

    event_base* const& base_;
    LineHandler on_line_;
    // looked up for every line and reply: hashed, not ordered
    std::unordered_map<bufferevent*, std::unique_ptr<Record>> records_;
    std::deque<Record*> ready_;  // clients with lines waiting, in turn order
    size_t unfinished_total_ = 0;
    // the next turn of lines; the drop of overflowed clients (not while a
    // push walks the clients); one trim of the heap after a burst of ends
    Later serve_{this, &ClientConnections::serveTurn, std::chrono::milliseconds(0)};
    Later drop_{this, &ClientConnections::dropOverflowed, std::chrono::milliseconds(0)};
    Later trim_{this, &ClientConnections::trimHeap, std::chrono::milliseconds(200)};
    std::chrono::steady_clock::time_point last_refusal_log_{};
};
