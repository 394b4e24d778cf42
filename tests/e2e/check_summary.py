#!/usr/bin/env python3
"""Holds a summary against the json export of the same run.

Usage: check_summary.py SUMMARY JSON WIDTH SERVERS

SUMMARY is what --format summary wrote, JSON what --format json wrote with
the same options, WIDTH the width the summary was laid out in, SERVERS the
configured server names, comma-separated, in priority order. Every count,
time and message of the summary is computed again from the json here, with
Python's own json and datetime modules, and every line must fit WIDTH.
Prints one line per check; exits 1 when a check failed.
"""
import datetime
import json
import re
import sys

SUMMARY = open(sys.argv[1], "rb").read().decode("utf-8")
ALERTS = [json.loads(line) for line in open(sys.argv[2], "rb").read().decode("utf-8").splitlines()]
WIDTH = int(sys.argv[3])
SERVERS = sys.argv[4].split(",")
LINES = SUMMARY.split("\n")
assert LINES[-1] == "", "the summary ends with a line feed"
LINES = LINES[:-1]
BLOCKS = "\u2581\u2582\u2583\u2584\u2585\u2586\u2587\u2588"
CUT = ("\u2026", ">")
GAP = 2

results = []


def check(name, ok, detail=""):
    results.append(bool(ok))
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else ": " + str(detail)))


def instant(text):
    """Milliseconds of a written time: classic as its wall clock in UTC
    fields, ISO 8601 as the instant it names."""
    if "T" in text:
        t = datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))
        return int(t.timestamp() * 1000) if t.tzinfo else None
    t = datetime.datetime.strptime(text, "%Y/%m/%d %H:%M:%S.%f").replace(tzinfo=datetime.timezone.utc)
    return int(t.timestamp() * 1000)


def wall_offset(text):
    """The UTC offset a written time carries, in ms (0 for the classic form)."""
    if "T" not in text:
        return 0
    t = datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))
    return int(t.utcoffset().total_seconds() * 1000)


def slot(a):
    return {"Error": 0, "Warning": 1, "Information": 2}.get(a["Type"], 3)


def server_of(a):
    return [s.lower() for s in SERVERS].index(a["ServerName"].lower())


def value(key):
    line = next((l for l in LINES if l.startswith(key + ":")), None)
    return None if line is None else line[len(key) + 1:].strip()


def shows(shown, full):
    """A field as shown: whole, or a start of it and the cut mark."""
    return shown == full or (shown[-1:] in CUT and full.startswith(shown[:-1]))


# ---- every line in the width ------------------------------------------------------
long = [l for l in LINES if len(l) > WIDTH]
check(f"every line at most {WIDTH} cells", not long, long[:2])

# ---- the span ------------------------------------------------------------------------
alerts = value("Alerts").split()[0]
check("the count of alerts is the json's", int(alerts) == len(ALERTS), f"{alerts} != {len(ALERTS)}")
if ALERTS:
    ms = [instant(a["Time"]) for a in ALERTS]
    first = ALERTS[ms.index(min(ms))]["Time"]
    last = ALERTS[len(ms) - 1 - ms[::-1].index(max(ms))]["Time"]
    check("From is the earliest corrected time", value("From") == first, f"{value('From')} != {first}")
    check("To is the latest, with the time between", value("To").startswith(last + " ("), f"{value('To')} != {last}")
else:
    check("no span without alerts", value("From") is None and value("To") is None)

# ---- the servers ----------------------------------------------------------------------
at = LINES.index(next(l for l in LINES if l.startswith("Server ")))
heading = LINES[at].split()
rows = {}
for line in LINES[at + 1:]:
    if not line:
        break
    words = line.split()
    rows[words[0]] = [int(w) for w in words[1:6]]
counts = {s: [0, 0, 0, 0] for s in SERVERS}
for a in ALERTS:
    counts[SERVERS[server_of(a)]][slot(a)] += 1
want = {s: [sum(c)] + c for s, c in counts.items() if sum(c) > 0 or s in rows}
want["all"] = [len(ALERTS)] + [sum(c[k] for c in counts.values()) for k in range(4)]
check("the counts per server and type are the json's", rows == want, f"{rows} != {want}")

# ---- the errors -----------------------------------------------------------------------
errors = {}
for i, a in enumerate(ALERTS):
    if slot(a) == 0:
        errors.setdefault(SERVERS[server_of(a)], []).append((instant(a["Time"]), i, a))
shown = {}
server = None
if "First and last error of each server:" in LINES:
    part = LINES[LINES.index("First and last error of each server:") + 1:]
    part = part[:part.index("")] if "" in part else part
    i = 0
    while i < len(part):
        # The message beside its time, or on a line of its own below when a
        # narrow line leaves it little room.
        m = re.match(r"^(\S*)\s+(first|last|only)\s+(\S+(?: \d\d:\d\d:\d\d\.\d{3})?)(?:  (.*))?$", part[i])
        if m is None:
            shown["?"] = part[i]
            break
        message = m.group(4)
        if message is None:
            i += 1
            message = part[i].strip() if i < len(part) else ""
        server = m.group(1) or server
        shown[(server, m.group(2))] = (m.group(3), message)
        i += 1
want = {}
for s, errs in errors.items():
    early = min(errs, key=lambda e: (e[0], e[1]))[2]
    late = max(errs, key=lambda e: (e[0], e[1]))[2]
    if len(errs) == 1:
        want[(s, "only")] = (early["Time"], early["Message"])
    else:
        want[(s, "first")] = (early["Time"], early["Message"])
        want[(s, "last")] = (late["Time"], late["Message"])
check("each server's first and last error, time and message, are the json's",
      shown.keys() == want.keys() and all(shown[k][0] == want[k][0] and shows(shown[k][1], want[k][1]) for k in want),
      f"{shown} != {want}")
check("No errors. when there are none", ("No errors." in LINES) == (not errors))

# ---- the modules ----------------------------------------------------------------------
mods = {}
for i, a in enumerate(ALERTS):
    if slot(a) < 2:
        m = mods.setdefault(a["ModuleName"], [0, 0, i])
        m[slot(a)] += 1
ranked = sorted(mods.items(), key=lambda kv: (-(kv[1][0] + kv[1][1]), -kv[1][0], kv[1][2]))[:5]
got = []
if "Modules with the most errors and warnings:" in LINES:
    for line in LINES[LINES.index("Modules with the most errors and warnings:") + 2:]:
        if not line:
            break
        name, e, w = line.rsplit(None, 2)
        got.append((name, int(e), int(w)))
check("the modules with the most errors and warnings are the json's",
      [(n, e, w) for n, (e, w, _) in ranked] == got, f"{got} != {ranked}")

# ---- the histogram --------------------------------------------------------------------
SIZES = [("1 s", 1000), ("5 s", 5000), ("10 s", 10000), ("30 s", 30000), ("1 min", 60000), ("5 min", 300000),
         ("10 min", 600000), ("30 min", 1800000), ("1 h", 3600000), ("6 h", 21600000), ("1 d", 86400000)]
head = next((l for l in LINES if l.startswith("Alerts per ")), None)
if not ALERTS:
    check("no histogram without alerts", head is None)
else:
    m = re.match(r"^Alerts per (.+?) from (\S+(?: \d\d:\d\d:\d\d\.\d{3})?):$", head)
    check("the histogram says its bucket and where it starts", m, repr(head))
    words, start_text = m.group(1), m.group(2)
    size = dict(SIZES).get(words) or int(words.split()[0]) * 86400000
    offset = wall_offset(first)
    keys = [instant(a["Time"]) + offset for a in ALERTS]
    start = min(keys) // size * size
    columns = (max(keys) - start) // size + 1
    check("the histogram starts at the bucket of the first alert", instant(start_text) + wall_offset(start_text) ==
          start, f"{start_text} != {start}")
    label = max(len("Server"), *[len(s) for s in SERVERS if s in rows])
    room = WIDTH - label - 1 - GAP - len(str(len(ALERTS)))
    smaller = [ms for w, ms in SIZES if ms < size]
    check("its buckets are the smallest round size whose row fits", columns <= room and all(
        (max(keys) - min(keys) // ms * ms) // ms + 1 > room for ms in smaller), f"{words}, room {room}")
    at = LINES.index(head) + 1
    blocks = any(ch in BLOCKS for ch in SUMMARY)
    for name in [s for s in SERVERS if s in rows] + ["all"]:
        row = [0] * columns
        err = [False] * columns
        for a, k in zip(ALERTS, keys):
            if name in ("all", SERVERS[server_of(a)]):
                row[(k - start) // size] += 1
                err[(k - start) // size] |= slot(a) == 0
        top = max(row)
        glyphs = "".join(" " if n == 0 else BLOCKS[-(-n * 8 // top) - 1] if blocks else str(min(9, n * 10 // top))
                         for n in row)
        line = LINES[at]
        check(f"row {name}: every bucket as the json's counts draw it, its tallest at the end",
              line == name.ljust(label) + " " + glyphs + " " * GAP + str(top), f"{line!r}")
        at += 1
        marks = "".join("!" if e else " " for e in err).rstrip()
        if marks:
            check(f"row {name}: a ! under each bucket with an error", LINES[at] == " " * (label + 1) + marks,
                  repr(LINES[at]))
            at += 1

failed = results.count(False)
print(f"summary: {len(results) - failed} checks passed, {failed} checks failed")
sys.exit(1 if failed else 0)
