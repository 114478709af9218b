#!/usr/bin/env python3
# The hostile connection cases, run inside the camera against a controller
# already listening on port 8888 (see run_conn_cases.sh):
#   conn_cases.py gone PID      63 clients x 300 listFile, then a reset each;
#                               a phone's heartTest times and the resident size
#   conn_cases.py longline      200 heartTest + one 120,026-byte line + a
#                               heartTest in one write, then the line alone
#   conn_cases.py newcomers S   a phone on 127.0.0.2 sending heartTest every S
#                               seconds for 10 s while newcomers cycle over
#                               127.0.1.1-100 every 20 ms, the last 64 talking
#   conn_cases.py slowphone     a phone reading 4 KiB every 40 ms (64 KiB
#                               receive buffer), a full-speed phone, and a
#                               client sending queryState for 10 s
#   conn_cases.py leak PID [keep] [LINE] 16 clients x 40 listFile and a reset, one slow
#                               client pipelining 100,000 heartTests and
#                               closing after 8 s; SIGINT 0.3 s later
#                               (keep: the 16 stay connected, so that their
#                               lines still wait at the SIGINT; LINE: the
#                               slow client's line instead of heartTest)
# When the 64 places are full:
#   conn_cases.py leaving many|one half|reset
#                               63 quiet clients (one heartTest each, 5.5 s
#                               ago) from 127.0.1.1-63 (many) or 127.0.0.3
#                               (one); A (127.0.0.2) sends 2,000
#                               setUserProperty lines in one write, then
#                               half-closes or resets once they are acked; a
#                               newcomer (127.0.0.4) 0.3 s later. The settings
#                               stored, A's lines run, the newcomer served
#   conn_cases.py upload        63 quiet clients from 127.0.0.3; a phone
#                               (127.0.0.2) sends a 60 KiB setUserProperty,
#                               1 KiB every 50 ms, a newcomer (127.0.0.4) 1 s
#                               into it. The phone kept, answered and its
#                               value stored; the newcomer served
#   conn_cases.py busy64 heart|x
#                               64 clients (127.0.1.1-64) sending heartTest
#                               every 4 s or "x" every 4.9 s; after 6 s a
#                               phone (127.0.0.2) tries 10 times (heartTest,
#                               3 s for the answer, 0.5 s apart)
#   conn_cases.py bulk64        64 clients (127.0.1.1-64) writing 2 MiB of
#                               {"cmd":"z"} lines each, never reading; a phone
#                               tries every 0.5 s until served (60 s at the
#                               most)
#   conn_cases.py reconnect     a phone (127.0.0.2) answered once whose link
#                               goes silent, connecting again and sending
#                               heartTest every 0.5 s for 10 s while newcomers
#                               cycle as in newcomers; when each of its two
#                               connections was closed
#   conn_cases.py flood talkers|quiet
#                               talkers: 16 clients (127.0.2.1-16) sending
#                               heartTest every 2 s, then a phone (127.0.0.2,
#                               every 1 s) while newcomers from 127.0.1.1-100
#                               connect at 80 a second, send nothing and stay;
#                               quiet: no talkers, the phone every 6 s, 15
#                               newcomers a second. 20 s; how often the phone
#                               was closed (it connects again at once)
#   conn_cases.py bytes         the 16 talkers, 47 clients (127.0.3.1-47) each
#                               sending one byte "x" every 0.5 s, the phone
#                               (every 1 s) and one newcomer a second that
#                               does the same, for 20 s
#   conn_cases.py crowded       a phone (127.0.0.2, every 1 s) and an app on
#                               its address opening a connection every 0.25 s
#                               that sends heartTest every 0.5 s, for 20 s
#   conn_cases.py dead          62 clients (127.0.1.1-62) answered once, then
#                               silent for 6 s; phone A (127.0.0.2) with a main
#                               connection (heartTest every 1 s) and a helper
#                               (every 0.5 s); phone B (127.0.0.3) connecting
#                               every 2 s with one heartTest, for 10 s
#   conn_cases.py busyleave     63 clients (127.0.1.1-63) keeping heartTests in
#                               flight; A (127.0.0.2) sends 2,000
#                               setUserProperty lines with a queryCamera2 every
#                               50 and half-closes; 5 newcomers, 0.3 s apart
# Held output:
#   conn_cases.py deaf64 PID    64 clients that never read (4 KiB receive
#                               buffer) pipelining 120,000 heartTests each
#                               until dropped (120 s at the most); the
#                               controller's peak and resident size, the
#                               overflow drops in its log and their time
# Every loop is bounded in count and time.
import fcntl
import json
import os
import resource
import select
import signal
import socket
import struct
import sys
import termios
import threading
import time

HEART = b'{"cmd":"heartTest"}\n'
HEART_REPLY = b'{"type":"heartTestResult","code":true}'
LOG = "/tmp/controller.log"
USER_CONF = "/etc/user.conf"


def connect(source=None, rcvbuf=None, timeout=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    if source:
        s.bind((source, 0))
    s.settimeout(timeout)
    s.connect(("127.0.0.1", 8888))
    s.settimeout(None)
    return s


def accept_queue():
    """Connections waiting in the listener's accept queue (0 without a listener)."""
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[1].endswith(":22B8") and fields[3] == "0A":
                return int(fields[4].split(":")[1], 16)
    return 0


def open_clients(sources, first=None, rcvbuf=None, batch=8):
    """One connection from each source address, a batch at a time: the
    listener's backlog is 10, so each batch is accepted before the next
    (10 s at the most). first: sent on each as it connects."""
    clients = []
    for i in range(0, len(sources), batch):
        for source in sources[i:i + batch]:
            c = connect(source, rcvbuf)
            if first:
                c.sendall(first)
            clients.append(c)
        t0 = time.monotonic()
        while accept_queue() and time.monotonic() - t0 < 10:
            time.sleep(0.01)
    return clients


def quiet_clients(sources):
    """Connections that each had one heartTest answered, one after the other."""
    clients = []
    for source in sources:
        c = connect(source)
        if heart_time(c, 5) is None:
            sys.exit("a quiet client on %s was not served" % source)
        clients.append(c)
    return clients


def hung_up(socks):
    """The sockets the peer has closed or reset, without reading them."""
    p = select.poll()
    for s in socks:
        p.register(s, select.POLLRDHUP)
    fds = {fd for fd, _ in p.poll(0)}
    return [s for s in socks if s.fileno() in fds]


def drain(s):
    """Reads what waits; False once the peer has closed."""
    try:
        while True:
            if not s.recv(1 << 16, socket.MSG_DONTWAIT):
                return False
    except BlockingIOError:
        return True
    except OSError:
        return False


def served(source, wait=3.0):
    """One try of a phone: connect, heartTest, the answer within wait seconds."""
    try:
        s = connect(source, timeout=wait)
    except OSError:
        return False
    try:
        return heart_time(s, wait) is not None
    finally:
        s.close()


class LogTail:
    """The complete lines the controller's log gains from now on."""

    def __init__(self, path=LOG):
        self.path = path
        self.pos = os.path.getsize(path)
        self.rest = b""

    def lines(self):
        with open(self.path, "rb") as f:
            f.seek(self.pos)
            data = f.read()
        self.pos += len(data)
        data = self.rest + data
        cut = data.rfind(b"\n") + 1
        self.rest = data[cut:]
        return data[:cut].splitlines()


def log_count(text, path=LOG):
    with open(path, "rb") as f:
        return sum(1 for line in f if text in line)


def stored_user_conf():
    try:
        with open(USER_CONF) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def send_chunk(s, data, sent, i):
    """Sends the next 64 KiB of data on s, counted in sent[i]; False when the
    socket failed."""
    try:
        sent[i] += s.send(data[sent[i]:sent[i] + (1 << 16)])
    except BlockingIOError:
        pass
    except OSError:
        return False
    return True


def reset(s):
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()


def resident_kib(pid, field="VmRSS"):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def alive(s):
    r, _, _ = select.select([s], [], [], 0)
    if not r:
        return True
    try:
        return s.recv(65536, socket.MSG_PEEK) != b""
    except OSError:
        return False


def heart_time(s, limit=30.0):
    """Seconds for one heartTest round trip; None when the phone was closed."""
    t0 = time.monotonic()
    try:
        s.sendall(HEART)
    except OSError:
        return None
    buf = b""
    while time.monotonic() - t0 < limit:
        r, _, _ = select.select([s], [], [], min(0.5, max(0.0, t0 + limit - time.monotonic())))
        if not r:
            continue
        try:
            data = s.recv(65536)
        except OSError:
            return None
        if not data:
            return None
        buf += data
        if HEART_REPLY in buf:
            return time.monotonic() - t0
    return None


def case_gone(pid):
    phone = connect()
    heart_time(phone)
    before = resident_kib(pid)
    lines = b'{"cmd":"listFile"}\n' * 300
    clients = [connect() for _ in range(63)]
    for c in clients:
        c.sendall(lines)
    for c in clients:
        reset(c)
    times = [heart_time(phone) for _ in range(5)]
    peak = resident_kib(pid)
    # until the controller's CPU time stops growing (60 s at the most)
    t0 = time.monotonic()
    last = None
    while time.monotonic() - t0 < 60:
        with open("/proc/%d/stat" % pid) as f:
            cpu = sum(int(x) for x in f.read().split(")")[1].split()[11:13])
        if cpu == last:
            break
        last = cpu
        time.sleep(1)
    print("heartTest s behind the gone clients: %s" % ", ".join("%.3f" % t if t is not None else "closed" for t in times))
    print("resident KiB: before %d, right after %d, once idle %d (%.1f s)" %
          (before, peak, resident_kib(pid), time.monotonic() - t0))


def read_all(s, want_lines, limit=30.0):
    buf = b""
    t0 = time.monotonic()
    while buf.count(b"\n") < want_lines and time.monotonic() - t0 < limit:
        r, _, _ = select.select([s], [], [], 0.5)
        if not r:
            continue
        try:
            data = s.recv(1 << 20)
        except OSError:
            break
        if not data:
            return buf, True
        buf += data
    return buf, not alive(s)


def case_longline():
    pad = b'{"cmd":"heartTest","data":{"pad":"'
    line = pad + b"p" * (120026 - len(pad) - 4) + b'"}}\n'
    assert len(line) == 120026
    s = connect()
    s.sendall(HEART * 200 + line + HEART)
    buf, closed = read_all(s, 202, 10)
    print("queued behind 200 heartTests: %d answers, closed %s" % (buf.count(HEART_REPLY), closed))
    s = connect()
    s.sendall(line + HEART)
    buf, closed = read_all(s, 1, 10)
    print("alone: %d answers, closed %s" % (buf.count(HEART_REPLY), closed))


def newcomers_around(phone, every, stale=None):
    """The phone sends heartTest every `every` seconds for 10 s (until it is
    closed) while newcomers cycle over 127.0.1.1-100 every 20 ms, the last 64
    talking. With a stale connection, watched without a word, the newcomers
    go on for the 10 s. Seconds until the phone was closed (None: kept),
    its heartTests answered, the newcomers, seconds until the stale one was
    closed (None: open)."""
    live = []
    t0 = time.monotonic()
    next_heart = t0 + every
    n = 0
    answered = 0
    closed_at = stale_at = None
    refused = 0
    while time.monotonic() - t0 < 10 and (closed_at is None or stale is not None):
        addr = "127.0.1.%d" % (n % 100 + 1)
        n += 1
        try:
            c = connect(addr)
            live.append(c)
        except OSError:
            refused += 1
        while len(live) > 64:
            live.pop(0).close()
        for c in live:
            try:
                c.send(HEART, socket.MSG_DONTWAIT)
                c.recv(65536, socket.MSG_DONTWAIT)
            except OSError:
                pass
        if stale is not None and stale_at is None and hung_up([stale]):
            stale_at = time.monotonic() - t0
        if closed_at is None and time.monotonic() >= next_heart:
            next_heart += every
            if heart_time(phone, 5) is None:
                closed_at = time.monotonic() - t0
                continue
            answered += 1
        time.sleep(0.02)
    for c in live:
        c.close()
    return closed_at, answered, n, stale_at


def case_newcomers(every):
    phone = connect("127.0.0.2")
    heart_time(phone)
    closed_at, answered, n, _ = newcomers_around(phone, every)
    print("phone every %.1f s: %s, %d heartTests answered, %d newcomers" %
          (every, "closed after %.1f s" % closed_at if closed_at is not None else "kept 10 s", answered, n))


def case_slowphone():
    slow = connect(rcvbuf=65536)
    fast = connect()
    flood = connect()
    t0 = time.monotonic()
    sent = 0
    chunk = b'{"cmd":"queryState"}\n' * 200
    flood.setblocking(False)
    slow_got = fast_got = 0
    slow_closed = fast_closed = None
    next_read = t0
    pending = b""
    while time.monotonic() - t0 < 10:
        try:
            if not pending:
                pending = chunk
            n = flood.send(pending)
            pending = pending[n:]
            if not pending:
                sent += 200
        except BlockingIOError:
            pass
        try:
            while True:
                if not flood.recv(1 << 20, socket.MSG_DONTWAIT):
                    break
        except OSError:
            pass
        if fast_closed is None:
            try:
                while True:
                    d = fast.recv(1 << 20, socket.MSG_DONTWAIT)
                    if not d:
                        fast_closed = time.monotonic() - t0
                        break
                    fast_got += d.count(b'"type":"state"')
            except BlockingIOError:
                pass
        now = time.monotonic()
        if slow_closed is None and now >= next_read:
            next_read += 0.04
            try:
                d = slow.recv(4096, socket.MSG_DONTWAIT)
                if not d:
                    slow_closed = now - t0
                slow_got += d.count(b'"type":"state"')
            except BlockingIOError:
                pass
            except OSError:
                slow_closed = now - t0
    # the slow phone is still served: a heartTest after its backlog
    ok = None
    if slow_closed is None:
        slow.setblocking(True)
        slow.sendall(HEART)
        buf, closed = b"", False
        t1 = time.monotonic()
        seen = False
        while not seen and time.monotonic() - t1 < 60:
            try:
                d = slow.recv(1 << 20)
            except OSError:
                d = b""
            if not d:
                closed = True
                break
            seen = HEART_REPLY in buf[-64:] + d
            buf = d[-64:]
        ok = not closed and seen
    print("queryState sent %d; slow phone: %s, %d state pushes read, heartTest after %s; fast phone: %s, %d read" %
          (sent, "closed at %.1f s" % slow_closed if slow_closed is not None else "kept", slow_got,
           "answered" if ok else "not answered", "closed" if fast_closed is not None else "kept", fast_got))


def case_leak(pid, keep=False, line=HEART):
    clients = [connect() for _ in range(16)]
    for c in clients:
        c.sendall(b'{"cmd":"listFile"}\n' * 40)
    for c in clients:
        if not keep:
            reset(c)
    slow = connect(rcvbuf=8192)
    slow.setblocking(False)
    data = line * 100000
    t0 = time.monotonic()
    while time.monotonic() - t0 < 8:
        if data:
            try:
                data = data[slow.send(data):]
            except BlockingIOError:
                pass
        try:
            slow.recv(4096)
        except BlockingIOError:
            pass
        time.sleep(0.01)
    slow.close()
    time.sleep(0.3)
    os.kill(pid, signal.SIGINT)
    t1 = time.monotonic()
    while os.path.exists("/proc/%d" % pid) and time.monotonic() - t1 < 60:
        try:
            with open("/proc/%d/stat" % pid) as f:
                if f.read().split(")")[1].split()[0] == "Z":
                    break
        except OSError:
            break
        time.sleep(0.05)


def setting(n):
    return b'{"cmd":"setUserProperty","data":{"key":"k%d","value":"v%d"}}\n' % (n, n)


def send_queue(s):
    """Bytes of the socket not yet acknowledged by the peer."""
    return struct.unpack("i", fcntl.ioctl(s, termios.TIOCOUTQ, b"\0" * 4))[0]


def wait_for_settings(log, count):
    """Until the last of `count` settings ran, or no line ran for 2 s (120 s
    at the most): the settings run, and whether the last one did."""
    last = b"socket msg " + setting(count).rstrip()
    ran = 0
    seen_last = False
    t0 = heard = time.monotonic()
    while not seen_last and time.monotonic() - heard < 2 and time.monotonic() - t0 < 120:
        for line in log.lines():
            if b"socket msg " in line:
                heard = time.monotonic()
            if b'socket msg {"cmd":"setUserProperty","data":{"key":"k' in line:
                ran += 1
            seen_last = seen_last or line.endswith(last)
        time.sleep(0.1)
    return ran, seen_last


def case_leaving(addrs, mode):
    count = 2000
    sources = ["127.0.1.%d" % i for i in range(1, 64)] if addrs == "many" else ["127.0.0.3"] * 63
    quiet = quiet_clients(sources)
    time.sleep(5.5)
    log = LogTail()
    a = connect("127.0.0.2")
    a.sendall(b"".join(setting(n) for n in range(1, count + 1)))
    replies = []
    if mode == "half":
        a.shutdown(socket.SHUT_WR)

        # A reads its replies as nc does, until the controller closes it
        def read_replies():
            buf, t0 = b"", time.monotonic()
            a.settimeout(0.5)
            while time.monotonic() - t0 < 130:
                try:
                    d = a.recv(1 << 16)
                except socket.timeout:
                    continue
                except OSError:
                    break
                if not d:
                    break
                buf += d
            replies.append(buf.count(b'"setUserPropertyResult","code":true'))

        reader = threading.Thread(target=read_replies)
        reader.start()
    else:
        t0 = time.monotonic()
        while send_queue(a) and time.monotonic() - t0 < 30:
            time.sleep(0.005)
        reset(a)
    time.sleep(0.3)
    newcomer = served("127.0.0.4")
    ran, _ = wait_for_settings(log, count)
    conf = stored_user_conf()
    stored = sum(1 for n in range(1, count + 1) if "k%d" % n in conf)
    if mode == "half":
        reader.join(15)
    for c in quiet:
        c.close()
    print("leaving %s %s: %d of %d settings stored; A's lines run %d of %d, A closed by the controller before "
          "they ran: %s%s; newcomer served: %s" %
          (addrs, mode, stored, count, ran, count, "yes" if ran < count else "no",
           " (A read %d replies)" % replies[0] if replies else "", "yes" if newcomer else "no"))


def case_upload():
    quiet = quiet_clients(["127.0.0.3"] * 63)
    phone = connect("127.0.0.2")
    value = "p" * 60000
    line = ('{"cmd":"setUserProperty","data":{"key":"upload","value":"%s"}}\n' % value).encode()
    newcomer = []
    later = threading.Timer(1.0, lambda: newcomer.append(served("127.0.0.4")))
    t0 = time.monotonic()
    later.start()
    closed = None
    for i in range(0, len(line), 1024):
        if hung_up([phone]):
            closed = "closed at %.1f s" % (time.monotonic() - t0)
            break
        try:
            phone.sendall(line[i:i + 1024])
        except OSError as e:
            closed = "closed at %.1f s (%s)" % (time.monotonic() - t0, e.strerror)
            break
        time.sleep(0.05)
    sent_for = time.monotonic() - t0
    later.join()
    answered = False
    if closed is None:
        buf, gone = b"", False
        t1 = time.monotonic()
        while b'"setUserPropertyResult"' not in buf and not gone and time.monotonic() - t1 < 10:
            r, _, _ = select.select([phone], [], [], 0.5)
            if r:
                try:
                    d = phone.recv(1 << 16)
                except OSError:
                    d = b""
                gone = not d
                buf += d
        answered = b'{"type":"setUserPropertyResult","code":true}' in buf
        if gone or hung_up([phone]):
            closed = "closed after the upload"
    stored = stored_user_conf().get("upload") == value
    for c in quiet + [phone]:
        c.close()
    print("upload (%d bytes in %.1f s): phone %s, %s, value stored: %s; newcomer served: %s" %
          (len(line), sent_for, closed or "kept", "answered code true" if answered else "no answer",
           "yes" if stored else "no", "yes" if newcomer and newcomer[0] else "no"))


def phone_tries(tries=None, limit=None):
    """A phone (127.0.0.2) tries, 0.5 s apart, `tries` times or until served
    within `limit` seconds. Each try's result and the seconds from the
    start until the try began."""
    results = []
    t0 = time.monotonic()
    while True:
        at = time.monotonic() - t0
        results.append((served("127.0.0.2"), at))
        if tries is not None and len(results) >= tries:
            break
        if limit is not None and (results[-1][0] or time.monotonic() - t0 >= limit):
            break
        time.sleep(0.5)
    return results


class Talkers(threading.Thread):
    """Clients that each send msg every `every` seconds (each first at
    `first`) and read what comes, until stopped; `closed` holds the indexes
    of those the controller closed."""

    def __init__(self, socks, msg, every, first=None):
        super().__init__()
        self.socks, self.msg, self.every = socks, msg, every
        start = time.monotonic() + (every if first is None else first)
        self.due = [start] * len(socks)
        self.closed = set()
        self.stop = threading.Event()

    def run(self):
        while not self.stop.wait(0.05):
            now = time.monotonic()
            for i, c in enumerate(self.socks):
                if i in self.closed:
                    continue
                if not drain(c):
                    self.closed.add(i)
                elif now >= self.due[i]:
                    self.due[i] += self.every
                    try:
                        c.send(self.msg, socket.MSG_DONTWAIT)
                    except OSError:
                        self.closed.add(i)

    def end(self):
        self.stop.set()
        self.join()
        for c in self.socks:
            c.close()


class Phone(threading.Thread):
    """A phone on `source`, answered once before the case goes on, that
    sends heartTest every `every` seconds until stopped and connects again at
    once whenever the controller closes it."""

    def __init__(self, source, every):
        super().__init__()
        self.source, self.every = source, every
        self.closed = []  # seconds from the start of each closing
        self.answered = 0
        self.stop = threading.Event()
        self.sock = connect(source)
        if heart_time(self.sock, 5) is None:
            sys.exit("the phone on %s was not served" % source)

    def run(self):
        t0 = time.monotonic()
        due = t0 + self.every
        while not self.stop.is_set():
            lost = bool(hung_up([self.sock]))
            if not lost and time.monotonic() >= due:
                due += self.every
                lost = heart_time(self.sock, 5) is None
                self.answered += 0 if lost else 1
            if lost:
                self.closed.append(time.monotonic() - t0)
                self.sock.close()
                try:
                    self.sock = connect(self.source, timeout=5)
                except OSError:
                    break
                due = time.monotonic()
            self.stop.wait(0.02)

    def end(self):
        self.stop.set()
        self.join()
        self.sock.close()

    def report(self):
        return "phone closed %d times%s, %d heartTests answered" % (
            len(self.closed), " (first at %.1f s)" % self.closed[0] if self.closed else "", self.answered)


class Newcomers:
    """Connections that send nothing and stay, from 127.0.1.1-100 in turn;
    the ones the controller closed are let go."""

    def __init__(self):
        self.open = []
        self.count = 0

    def add(self):
        try:
            self.open.append(connect("127.0.1.%d" % (self.count % 100 + 1), timeout=5))
        except OSError:
            pass
        self.count += 1
        if self.count % 20 == 0:
            for c in hung_up(self.open):
                self.open.remove(c)
                c.close()

    def end(self):
        for c in self.open:
            c.close()


def raise_files():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def newcomers_for(seconds, per_second, newcomers):
    t0 = time.monotonic()
    while time.monotonic() - t0 < seconds:
        newcomers.add()
        time.sleep(max(0.0, t0 + newcomers.count / per_second - time.monotonic()))


def talkers16():
    return Talkers(open_clients(["127.0.2.%d" % i for i in range(1, 17)], first=HEART), HEART, 2.0)


def case_flood(kind):
    raise_files()
    talkers = talkers16() if kind == "talkers" else None
    if talkers:
        talkers.start()
    phone = Phone("127.0.0.2", 1.0 if talkers else 6.0)
    phone.start()
    newcomers = Newcomers()
    newcomers_for(20, 80 if talkers else 15, newcomers)
    phone.end()
    if talkers:
        talkers.end()
    newcomers.end()
    print("flood %s: %s; %d newcomers" % (kind, phone.report(), newcomers.count))


def case_bytes():
    talkers = talkers16()
    talkers.start()
    senders = [Talkers(open_clients(["127.0.3.%d" % i for i in range(1, 48)], first=b"x"), b"x", 0.5)]
    senders[0].start()
    phone = Phone("127.0.0.2", 1.0)
    phone.start()
    # each newcomer sends bytes the same way
    t0 = time.monotonic()
    while time.monotonic() - t0 < 20:
        time.sleep(max(0.0, t0 + len(senders) - time.monotonic()))
        try:
            c = connect("127.0.4.%d" % len(senders), timeout=5)
        except OSError:
            continue
        c.send(b"x")
        senders.append(Talkers([c], b"x", 0.5))
        senders[-1].start()
    phone.end()
    for t in [talkers] + senders:
        t.end()
    print("bytes: %s; %d newcomers; byte senders closed %d of %d" %
          (phone.report(), len(senders) - 1, sum(len(t.closed) for t in senders), 47 + len(senders) - 1))


def case_crowded():
    phone = Phone("127.0.0.2", 1.0)
    phone.start()
    app = []
    talkers = []
    t0 = time.monotonic()
    while time.monotonic() - t0 < 20:
        c = connect("127.0.0.2", timeout=5)
        c.sendall(HEART)
        t = Talkers([c], HEART, 0.5)
        t.start()
        talkers.append(t)
        time.sleep(0.25)
    phone.end()
    for t in talkers:
        t.end()
    print("crowded: %s; the app's connections: %d, closed %d" %
          (phone.report(), len(talkers), sum(len(t.closed) for t in talkers)))


def case_dead():
    silent = quiet_clients(["127.0.1.%d" % i for i in range(1, 63)])
    time.sleep(6)
    main_ = Phone("127.0.0.2", 1.0)
    helper = Phone("127.0.0.2", 0.5)
    main_.start()
    helper.start()
    b = []
    t0 = time.monotonic()
    while time.monotonic() - t0 < 10:
        c = connect("127.0.0.3", timeout=5)
        b.append((c, heart_time(c, 5) is not None))
        time.sleep(max(0.0, t0 + 2 * len(b) - time.monotonic()))
    for p in (main_, helper):
        p.end()
    gone = len(hung_up(silent))
    print("dead: A's main %s; A's helper %s; silent closed %d of 62; B connected %d times, served %d" %
          (main_.report(), helper.report(), gone, len(b), sum(1 for _, ok in b if ok)))
    for c in silent + [c for c, _ in b]:
        c.close()


def case_busyleave():
    busy = open_clients(["127.0.1.%d" % i for i in range(1, 64)], first=HEART * 20)
    # each keeps about 20 heartTests in flight
    talkers = Talkers(busy, HEART * 20, 0.05, first=0)
    talkers.start()
    time.sleep(1)
    count = 2000
    log = LogTail()
    a = connect("127.0.0.2")
    lines = b"".join((b'{"cmd":"queryCamera2"}\n' if n % 50 == 0 else b"") + setting(n) for n in range(1, count + 1))
    a.sendall(lines)
    a.shutdown(socket.SHUT_WR)
    served_ = []
    for _ in range(5):
        time.sleep(0.3)
        served_.append(served("127.0.0.%d" % (4 + len(served_))))
    ran, _ = wait_for_settings(log, count)
    talkers.end()
    stored = sum(1 for n in range(1, count + 1) if "k%d" % n in stored_user_conf())
    a.close()
    print("busyleave: %d of %d settings stored; A's lines run %d; newcomers served %d of 5; busy clients closed %d" %
          (stored, count, ran, sum(served_), len(talkers.closed)))


def case_busy64(kind):
    msg, every = (HEART, 4.0) if kind == "heart" else (b"x\n", 4.9)
    busy = Talkers(open_clients(["127.0.1.%d" % i for i in range(1, 65)], first=msg), msg, every)
    busy.start()
    time.sleep(6)
    results = phone_tries(tries=10)
    busy.end()
    print("busy64 %s: phone served %d of %d tries, first try served: %s; busy clients closed: %d of 64" %
          (kind, sum(1 for ok, _ in results if ok), len(results), "yes" if results[0][0] else "no", len(busy.closed)))


def case_bulk64():
    data = memoryview(b'{"cmd":"z"}\n' * ((2 << 20) // 12 + 1))
    bulk = open_clients(["127.0.1.%d" % i for i in range(1, 65)])
    for c in bulk:
        c.setblocking(False)
    sent = [0] * len(bulk)
    stop = threading.Event()
    begun = threading.Event()

    def push():
        # what the sockets take, in rounds, never reading
        t0 = time.monotonic()
        left = set(range(len(bulk)))
        while left and not stop.is_set() and time.monotonic() - t0 < 120:
            _, w, _ = select.select([], [bulk[i] for i in left], [], 0.1)
            for c in w:
                i = bulk.index(c)
                if not send_chunk(c, data, sent, i) or sent[i] >= len(data):
                    left.discard(i)
            if all(sent):
                begun.set()

    pusher = threading.Thread(target=push)
    pusher.start()
    # the phone comes once every bulk client's lines are being run
    begun.wait(10)
    time.sleep(0.5)
    results = phone_tries(limit=60)
    stop.set()
    pusher.join()
    done = sum(1 for n in sent if n >= len(data))
    closed = len(hung_up(bulk))
    for c in bulk:
        c.close()
    ok, at = results[-1]
    print("bulk64: %s, first try served: %s; bulk clients whose %d bytes were all taken: %d, closed: %d of 64" %
          ("first served try at %.1f s (try %d)" % (at, len(results)) if ok else
           "not served in %.1f s (%d tries)" % (at, len(results)),
           "yes" if results[0][0] else "no", len(data), done, closed))


def case_reconnect():
    stale = connect("127.0.0.2")
    if heart_time(stale, 5) is None:
        sys.exit("the phone's first connection was not served")
    # its link dropped: the socket stays open and is never used again
    phone = connect("127.0.0.2")
    heart_time(phone, 5)
    closed_at, answered, n, stale_at = newcomers_around(phone, 0.5, stale)
    print("reconnect: new connection %s, %d heartTests answered, %d newcomers; stale connection %s" %
          ("closed after %.1f s" % closed_at if closed_at is not None else "kept 10 s", answered, n,
           "closed by the controller after %.1f s" % stale_at if stale_at is not None else "still open after 10 s"))
    stale.close()
    phone.close()


def case_deaf64(pid):
    count = 120000
    data = memoryview(HEART * count)
    before = resident_kib(pid)
    deaf = open_clients([None] * 64, rcvbuf=4096)
    for c in deaf:
        c.setblocking(False)
    sent = [0] * len(deaf)
    open_ = list(deaf)
    peak = before
    t0 = time.monotonic()
    while open_ and time.monotonic() - t0 < 120:
        writing = [c for c in open_ if sent[deaf.index(c)] < len(data)]
        if writing:
            select.select([], writing, [], 0.05)
        else:
            time.sleep(0.05)
        for c in hung_up(open_):
            open_.remove(c)
        for c in list(open_):
            i = deaf.index(c)
            if sent[i] < len(data) and not send_chunk(c, data, sent, i):
                open_.remove(c)
        peak = max(peak, resident_kib(pid), resident_kib(pid, "VmHWM"))
    took = time.monotonic() - t0
    peak = max(peak, resident_kib(pid, "VmHWM"))
    time.sleep(2)
    after = resident_kib(pid)
    for c in deaf:
        c.close()
    dropped = log_count(b"client output overflow, dropping client")
    print("deaf64: peak %.1f MiB (VmHWM), resident %.1f MiB before and %.1f MiB 2 s after; %d of 64 dropped for "
          "overflow (log), %d closed, in %.1f s; heartTests taken %d of %d" %
          (peak / 1024, before / 1024, after / 1024, dropped, 64 - len(open_), took, sum(sent) // len(HEART),
           count * 64))


# The cases that take no argument.
PLAIN_CASES = {
    "longline": case_longline,
    "slowphone": case_slowphone,
    "upload": case_upload,
    "bulk64": case_bulk64,
    "reconnect": case_reconnect,
    "bytes": case_bytes,
    "crowded": case_crowded,
    "dead": case_dead,
    "busyleave": case_busyleave,
}


def main():
    case = sys.argv[1]
    if case in PLAIN_CASES:
        PLAIN_CASES[case]()
    elif case == "gone":
        case_gone(int(sys.argv[2]))
    elif case == "newcomers":
        case_newcomers(float(sys.argv[2]))
    elif case == "leak":
        args = sys.argv[3:]
        keep = args[:1] == ["keep"]
        line = (args[1 if keep else 0] + "\n").encode() if len(args) > keep else HEART
        case_leak(int(sys.argv[2]), keep, line)
    elif case == "leaving" and sys.argv[2:4] and sys.argv[2] in ("many", "one") and sys.argv[3] in ("half", "reset"):
        case_leaving(sys.argv[2], sys.argv[3])
    elif case == "busy64" and sys.argv[2:] in (["heart"], ["x"]):
        case_busy64(sys.argv[2])
    elif case == "flood" and sys.argv[2:] in (["talkers"], ["quiet"]):
        case_flood(sys.argv[2])
    elif case == "deaf64":
        case_deaf64(int(sys.argv[2]))
    else:
        sys.exit("unknown case or arguments: " + " ".join(sys.argv[1:]))


if __name__ == "__main__":
    main()
