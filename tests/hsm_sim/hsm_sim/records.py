# SPDX-License-Identifier: Apache-2.0
"""What each connection did, kept for the tests to query."""
import threading

# Payloads are kept whole up to this size; beyond it only the start is kept.
MAX_KEPT_PAYLOAD = 65536
# Requests kept per connection; a benchmark's long run only counts the rest.
MAX_KEPT_REQUESTS = 10000
# Requests kept across connections for the per-module logs ("crypto log" ...).
MAX_SERVED_KEPT = 4000


# Bookkeeping fields of a request entry that the records do not show.
_INTERNAL = ("seq", "handler")


def _public(entry):
    return {k: v for k, v in entry.items() if k not in _INTERNAL}


class ConnectionRecord:
    def __init__(self, conn_id, peer):
        self.conn_id = conn_id
        self.peer = peer
        self.helo = b""
        self.session_type = None
        self.tls = False
        self.tls_version = None
        self.cipher = None
        self.client_cert_subject = None
        self.requests = []
        self.request_count = 0
        self.close_seen = False
        self.ended = False
        self.end_reason = None

    def to_json(self):
        return {
            "id": self.conn_id,
            "peer": self.peer,
            "helo_hex": self.helo.hex(),
            "session_type": self.session_type,
            "tls": self.tls,
            "tls_version": self.tls_version,
            "cipher": self.cipher,
            "client_cert_subject": self.client_cert_subject,
            "requests": [_public(e) for e in self.requests],
            "request_count": self.request_count,
            "close_seen": self.close_seen,
            "ended": self.ended,
            "end_reason": self.end_reason,
        }


class RecordBook:
    """Thread-safe list of connection records with a condition for waiters."""

    def __init__(self):
        self._cond = threading.Condition()
        self._records = []
        self._next_id = 1
        self._seq = 0
        self._served = []  # every connection's requests in arrival order (bounded)

    def new_connection(self, peer):
        with self._cond:
            rec = ConnectionRecord(self._next_id, peer)
            self._next_id += 1
            self._records.append(rec)
            self._cond.notify_all()
            return rec

    def update(self, rec, **fields):
        with self._cond:
            for name, value in fields.items():
                setattr(rec, name, value)
            self._cond.notify_all()

    def add_request(self, rec, code, length_field, payload, payload_read, handler=None):
        """Records one request as it arrives and returns its entry, which the
        handler may complete (annotate) with what it read and parsed."""
        entry = {
            "code": code,
            "len": length_field,
            "payload_len": len(payload),
            "payload_hex": payload[:MAX_KEPT_PAYLOAD].hex(),
            "payload_read": payload_read,
        }
        if len(payload) > MAX_KEPT_PAYLOAD:
            entry["payload_truncated"] = True
        with self._cond:
            self._seq += 1
            entry["seq"] = self._seq
            entry["handler"] = handler
            rec.request_count += 1
            if len(rec.requests) < MAX_KEPT_REQUESTS:
                rec.requests.append(entry)
            self._served.append(entry)
            del self._served[:-MAX_SERVED_KEPT]
            self._cond.notify_all()
        return entry

    def annotate(self, entry, payload=None, **fields):
        """Adds to a request's entry: the payload its handler read itself (or
        the part of it worth keeping) and fields the handler parsed."""
        if entry is None:
            return
        with self._cond:
            if payload is not None:
                payload = bytes(payload)
                entry["payload_hex"] = payload[:MAX_KEPT_PAYLOAD].hex()
                if not entry["payload_read"]:
                    entry["payload_len"] = len(payload)
                    entry["payload_read"] = True
            entry.update(fields)
            self._cond.notify_all()

    def served(self, handler_prefix, code=None, since=0):
        """Entries of requests served by handlers whose name starts with
        handler_prefix (a module), newest last, optionally of one code."""
        with self._cond:
            return [_public(e) for e in self._served
                    if e["seq"] > since and (e["handler"] or "").startswith(handler_prefix)
                    and (code is None or e["code"] == code)]

    def last_seq(self):
        with self._cond:
            return self._seq

    def snapshot(self):
        with self._cond:
            return {"connections": len(self._records),
                    "records": [r.to_json() for r in self._records]}

    def clear(self):
        with self._cond:
            self._records = []
            self._served = []
            self._cond.notify_all()

    def _count(self, event):
        if event == "connections":
            return len(self._records)
        if event == "close_seen":
            return sum(1 for r in self._records if r.close_seen)
        if event == "ended":
            return sum(1 for r in self._records if r.ended)
        if event == "requests":
            return sum(r.request_count for r in self._records)
        raise ValueError(f"unknown event {event!r}")

    def wait_open_at_most(self, count, timeout_s):
        """Waits until at most count connections are still open; answers how
        many are."""
        def open_now():
            return sum(1 for r in self._records if not r.ended)

        with self._cond:
            self._cond.wait_for(lambda: open_now() <= count, timeout_s)
            return open_now()

    def wait(self, event, count, timeout_s):
        """True once at least count records show the event (count None: every
        record, and at least one); False on time-out."""
        self._count(event)  # refuse an unknown event at once

        def reached():
            if count is None:
                return bool(self._records) and self._count(event) >= len(self._records)
            return self._count(event) >= count

        with self._cond:
            return self._cond.wait_for(reached, timeout_s)
