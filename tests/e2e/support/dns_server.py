"""A small scripted DNS server over UDP for the namespace rig (stdlib only).

It answers A and AAAA questions from a table of names, each with its own behaviour:

    {"a.test": {"a": ["127.0.0.1"], "aaaa": ["::1"], "delay": 0.3},
     "never.test": {"never": True},        # the question is read and never answered
     "broken.test": {"servfail": True}}    # SERVFAIL (glibc: EAI_AGAIN)

A name missing from the table is NXDOMAIN; a known name without records of the asked type
is an empty NOERROR answer. A delay holds the answer back without holding up any other
question: answers wait in one queue ordered by the time they are due.

Every question asked is recorded in `queries` as (name, type) in arrival order. Bytes that
do not parse as a question are dropped.
"""

import heapq
import socket
import struct
import threading
import time

TYPE_A = 1
TYPE_AAAA = 28
TYPE_NAMES = {TYPE_A: "A", TYPE_AAAA: "AAAA"}
RCODE_SERVFAIL = 2
RCODE_NXDOMAIN = 3


def parse_question(msg):
    """(id, flags, name, qtype, question bytes) of a query, or None when it is no query."""
    if len(msg) < 12:
        return None
    qid, flags, qdcount = struct.unpack("!HHH", msg[:6])
    if flags & 0x8000 or qdcount != 1:
        return None
    labels, pos = [], 12
    while True:
        if pos >= len(msg):
            return None
        n = msg[pos]
        pos += 1
        if n == 0:
            break
        if n & 0xC0 or pos + n > len(msg):
            return None
        labels.append(msg[pos:pos + n].decode("ascii", "replace"))
        pos += n
    if pos + 4 > len(msg):
        return None
    qtype, _qclass = struct.unpack("!HH", msg[pos:pos + 4])
    return qid, flags, ".".join(labels).lower(), qtype, msg[12:pos + 4]


def build_answer(qid, qflags, question, rcode, rdatas, qtype):
    # QR, the query's opcode and RD, RA; the question is echoed; answers point at it (0xC00C).
    flags = 0x8000 | (qflags & 0x7900) | 0x0080 | rcode
    out = struct.pack("!HHHHHH", qid, flags, 1, len(rdatas), 0, 0) + question
    for rdata in rdatas:
        out += struct.pack("!HHHIH", 0xC00C, qtype, 1, 5, len(rdata)) + rdata
    return out


def answer_for(entry, qid, qflags, question, qtype):
    if entry is None:
        return build_answer(qid, qflags, question, RCODE_NXDOMAIN, [], qtype)
    if entry.get("servfail"):
        return build_answer(qid, qflags, question, RCODE_SERVFAIL, [], qtype)
    if qtype == TYPE_A:
        rdatas = [socket.inet_pton(socket.AF_INET, a) for a in entry.get("a", [])]
    elif qtype == TYPE_AAAA:
        rdatas = [socket.inet_pton(socket.AF_INET6, a) for a in entry.get("aaaa", [])]
    else:
        rdatas = []
    return build_answer(qid, qflags, question, 0, rdatas, qtype)


class DnsServer:
    """Serves `names` on UDP host:port until stop()."""

    def __init__(self, names, host="127.0.0.1", port=53):
        self.names = {k.lower().rstrip("."): v for k, v in names.items()}
        self.queries = []
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_DGRAM)
        # A thousand names asked at once are two thousand questions within milliseconds: a
        # default-sized receive buffer would drop some, and glibc would wait out its timeout.
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        self.sock.bind((host, port))
        self.sock.settimeout(0.2)
        self.address = self.sock.getsockname()[:2]
        self._due = []  # (time due, seq, bytes, peer)
        self._seq = 0
        self._cv = threading.Condition()
        self._stopping = threading.Event()
        self._threads = [threading.Thread(target=self._receive, daemon=True),
                         threading.Thread(target=self._send_due, daemon=True)]

    def start(self):
        for t in self._threads:
            t.start()
        return self

    def stop(self):
        self._stopping.set()
        with self._cv:
            self._cv.notify_all()
        for t in self._threads:
            t.join()
        self.sock.close()

    def _receive(self):
        while not self._stopping.is_set():
            try:
                msg, peer = self.sock.recvfrom(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            q = parse_question(msg)
            if q is None:
                continue
            qid, qflags, name, qtype, question = q
            self.queries.append((name, TYPE_NAMES.get(qtype, str(qtype))))
            entry = self.names.get(name)
            if entry is not None and entry.get("never"):
                continue
            reply = answer_for(entry, qid, qflags, question, qtype)
            delay = float(entry.get("delay", 0)) if entry else 0.0
            with self._cv:
                self._seq += 1
                heapq.heappush(self._due, (time.monotonic() + delay, self._seq, reply, peer))
                self._cv.notify()

    def _send_due(self):
        with self._cv:
            while not self._stopping.is_set():
                now = time.monotonic()
                while self._due and self._due[0][0] <= now:
                    _, _, reply, peer = heapq.heappop(self._due)
                    try:
                        self.sock.sendto(reply, peer)
                    except OSError:
                        pass
                wait = self._due[0][0] - now if self._due else None
                self._cv.wait(wait)
