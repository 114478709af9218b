// The connections of the TCP port, apart from what their lines mean: accept
// under the client limit and its eviction, the input bounds, the fair turns
// of the clients' lines, the output bound, and the end of a connection
// (drained once all it sent has run, or dropped by the controller).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <event2/util.h>

#include "controller/event_ptr.h"

class ClientConnections {
public:
    using Clock = std::chrono::steady_clock;
    // Runs one complete, non-empty line of the client; true when the line
    // named a command (the client is then heard using the protocol).
    using LineHandler = std::function<bool(std::string const& line, bufferevent* client)>;

    // A client that stopped reading is dropped when a message comes while
    // more than this waits unread.
    static constexpr size_t kMaxQueuedOutput = 1 << 20;
    // At most this many clients at once; a further connection always gets in
    // by closing another (evictionVictim).
    static constexpr size_t kMaxClients = 64;
    // Places protected against newcomers.
    static constexpr size_t kMaxProtected = kMaxClients / 4;
    // A client that ran a command this recently is in use; one that ran none
    // for this long is a dead link.
    static constexpr std::chrono::seconds kActiveWindow{5};
    // A client is in use while a line of it arrives at least this fast, even
    // before it has run a command (a phone uploading a long line).
    static constexpr size_t kUploadBytes = 1024;
    static constexpr std::chrono::seconds kUploadWindow{1};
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

    // The windows of the rules. The in-process tests set them, so that the
    // machine's speed cannot end a client's use or a turn early.
    struct Timings {
        std::chrono::milliseconds active_window = kActiveWindow;
        std::chrono::milliseconds upload_window = kUploadWindow;
        std::chrono::milliseconds turn_budget = kTurnBudget;
    };

    ClientConnections(event_base* const& base, LineHandler on_line, Timings timings);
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

private:
    // Bytes received within the last window, counted per window and the one
    // before it, the older share taken as spread evenly.
    struct Arrivals {
        Clock::time_point window_start{};
        size_t current = 0;
        size_t previous = 0;

        void add(size_t bytes, Clock::time_point now, Clock::duration window);
        size_t within(Clock::time_point now, Clock::duration window) const;

    private:
        void roll(Clock::time_point now, Clock::duration window);
    };
    // A use of the protocol: when, and its place among all uses (later ones
    // higher), which tells apart uses at one clock reading.
    struct Use {
        Clock::time_point at;
        uint64_t order = 0;
    };
    // One connected client: its buffered event (whose input holds the lines it
    // sent and that wait for their turns), its peer and where it stands.
    struct Record {
        BufferEventPtr bev;
        std::string address;    // the peer's address bytes ("" for a local pair)
        uint64_t accepted = 0;  // place in the order of accepts: lower, connected longer
        Clock::time_point last_input_at;
        std::optional<Use> last_command;  // the last line it sent that named a command
        bool line_received = false;       // a complete line has come
        Arrivals line_arrivals;           // bytes of its unfinished line, as they came
        size_t unfinished = 0;            // input bytes without a line end, in the total
        bool in_rotation = false;         // a complete line waits: in ready_
        bool input_ended = false;         // the peer sends nothing more
        bool output_broken = false;       // the peer takes nothing more
        bool overflowed = false;          // dropped at the next turn of the loop
        // a latest-only push held back behind kOutputAhead, and the messages
        // that came after it (in order, as bytes)
        std::optional<std::string> held_push;
        EvBufferPtr after_held;

        evbuffer* input() const { return bufferevent_get_input(bev.get()); }
        evbuffer* output() const { return bufferevent_get_output(bev.get()); }
        size_t heldBytes() const {
            if (!held_push) return 0;
            return held_push->size() + 1 + (after_held ? evbuffer_get_length(after_held.get()) : 0);
        }
        // Its input has ended and its lines have all run: it leaves once its
        // replies have gone (or can go nowhere).
        bool drained() const {
            return input_ended && !in_rotation && (output_broken || (evbuffer_get_length(output()) == 0 && !held_push));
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
    // The client to close for a newcomer when the set is full.
    Record& evictionVictim() const;
    // The places protected against newcomers: of each peer address, of its
    // connections that ran a command within the active window, the one
    // connected longest and the one that ran a command last; of those, the
    // kMaxProtected connected longest.
    std::vector<const Record*> protectedPlaces(Clock::time_point now) const;
    // When the client last used the protocol: its last command, or now
    // while a line of it arrives at kUploadBytes a window (but for one that
    // has sent only lines naming no command); none when it never did.
    std::optional<Use> lastUse(const Record& r, Clock::time_point now) const;
    // New input of the client: its complete lines wait for their turns and
    // the input bounds are held. False when the client was dropped.
    bool readLines(bufferevent* client);
    // One turn of client lines: up to kLinesPerTurn of each client with
    // lines waiting, in rotation, within the turn budget (a client's first
    // line of the turn always runs); further turns come after the loop's
    // other events.
    void serveTurn();
    // After the client's lines were served, or its input grew or ended: it
    // waits for its next turn, finishes, or holds an unfinished line within
    // the bounds. False when it was dropped or finished.
    bool afterInput(Record& r, size_t scanned_from);
    // Puts the client in the rotation when a complete line waits past
    // scanned_from; whether one does.
    bool queueLines(Record& r, size_t scanned_from);
    // The unfinished line of the client, and those of all clients together,
    // within their bounds. False when the client was dropped.
    bool boundUnfinished(Record& r);
    // Drops the client when a line of it is over kMaxLine; whether it did.
    bool dropIfTooLong(Record& r, size_t line_length);
    // The length of the client's next non-empty line, the empty ones before
    // it taken out; none when no complete line waits.
    static std::optional<size_t> nextLineLength(Record& r, size_t& eol_length);
    // The one way out.
    void end(Record& r, Ending how);
    void drop(Record& r, const char* why);
    void inputEnded(Record& r, bool broken);
    // A client whose input ended with no line left to run: ended once its
    // replies have gone, else given kDrainTimeout to take them.
    void finishOrDrain(Record& r);
    // The output has drained (the write callback; no write watermark is
    // set): a held push goes out, a drained client ends.
    void flushed(Record& r);
    void releaseHeld(Record& r);
    void discardOutput(Record& r);
    // The two halves of write: a message held back behind a latest-only push
    // (or as one), and one handed on to the output.
    bool hold(Record& r, const std::string& text, bool latest_only);
    bool send(Record& r, const std::string& text);
    void setUnfinished(Record& r, size_t bytes);
    void markOverflowed(Record& r);
    void dropOverflowed();
    void trimHeap();
    void schedule(Later& later);

    event_base* const& base_;
    LineHandler on_line_;
    const Timings timings_;
    // looked up for every line and reply: hashed, not ordered
    std::unordered_map<bufferevent*, std::unique_ptr<Record>> records_;
    std::deque<Record*> ready_;  // clients with lines waiting, in turn order
    size_t unfinished_total_ = 0;
    uint64_t accepts_ = 0;
    uint64_t uses_ = 0;
    // the next turn of lines; the drop of overflowed clients (not while a
    // push walks the clients); one trim of the heap after a burst of ends
    Later serve_{this, &ClientConnections::serveTurn, std::chrono::milliseconds(0)};
    Later drop_{this, &ClientConnections::dropOverflowed, std::chrono::milliseconds(0)};
    Later trim_{this, &ClientConnections::trimHeap, std::chrono::milliseconds(200)};
    Clock::time_point last_refusal_log_{};
};
