#!/usr/bin/env python3
"""Reads the exports of a hostile alert list with each format's own peer.

Usage: check_exports.py DIR

DIR holds expect.json (the configured servers and the alerts that are
written, every text as hex of its bytes), one export per format named
export.FORMAT (and export-iso.log, the log format in ISO 8601), the --print
output of each timeline as FORMAT.print and the trace logs (alttrace.log,
npsimu.log). Prints one line per check and the counts;
exits 1 when a check failed.
"""
import csv
import html.parser
import io
import json
import os
import re
import subprocess
import sys

DIR = sys.argv[1]
EXPECT = json.load(open(os.path.join(DIR, "expect.json")))
SERVERS = [bytes.fromhex(s) for s in EXPECT["servers"]]
ALERTS = [{k: bytes.fromhex(v) if isinstance(v, str) else v for k, v in a.items()} for a in EXPECT["alerts"]]
TYPE_NAMES = {ord("1"): b"Error", ord("2"): b"Warning", ord("3"): b"Information"}

results = []


def check(name, ok, detail=""):
    results.append(ok)
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else ": " + detail))


def read(name):
    with open(os.path.join(DIR, name), "rb") as f:
        return f.read()


def message(a):
    return a["message"].replace(b"\r", b" ")


def type_text(a):
    t = a["type"]
    return TYPE_NAMES.get(t[0], t) if t else t


C1 = re.compile(rb"\xc2[\x80-\x9f]")


def utf8(b):
    return b.decode("utf-8", "replace")


def fields(a):
    """The seven values in the order of csv2, bytes as written."""
    return [type_text(a), a["time"], a["time"], a["server"], a["module"], a["event_id"], message(a)]


def column(a):
    return [s.lower() for s in SERVERS].index(a["server"].lower())


# ---- json: every line one object, for Python's json module and jq ----------------
data = read("export.json")
lines = data.split(b"\n")
check("json ends with a line feed", lines[-1] == b"")
lines = lines[:-1]
check("json has one line per alert", len(lines) == len(ALERTS), f"{len(lines)} lines")
keys = ["Type", "Time", "RawTime", "ServerName", "ModuleName", "EventID", "Message"]
bad = []
for i, (line, a) in enumerate(zip(lines, ALERTS)):
    try:
        obj = json.loads(line.decode("utf-8"))  # strict: invalid UTF-8 fails too
    except Exception as e:  # noqa: BLE001
        bad.append(f"line {i + 1}: {e}")
        continue
    if list(obj) != keys or [obj[k] for k in keys] != [utf8(v) for v in fields(a)]:
        bad.append(f"line {i + 1}: {obj!r}")
    if any(0x80 <= ord(ch) <= 0x9F for ch in line.decode("utf-8")):
        bad.append(f"line {i + 1}: a raw C1 control")
check("json lines parse with Python's json module, every value as written", not bad, "; ".join(bad[:3]))
jq = subprocess.run(["jq", "-c", "[.Type, .ServerName, .ModuleName, .EventID, .Message]",
                     os.path.join(DIR, "export.json")], capture_output=True)
check("jq reads every json line", jq.returncode == 0 and jq.stdout.count(b"\n") == len(ALERTS),
      jq.stderr.decode(errors="replace"))

# ---- csv and csv2: Python's csv module (strict) and Miller --------------------------
for fmt in ("csv", "csv2"):
    raw = read(f"export.{fmt}")
    try:
        rows = list(csv.reader(io.StringIO(raw.decode("latin-1"), newline=""), strict=True))
    except csv.Error as e:
        check(f"{fmt} reads with Python's csv module (strict)", False, str(e))
        continue
    rows = [[f.encode("latin-1") for f in r] for r in rows]
    if fmt == "csv":
        header = [b"Type", b"Time", b"RawTime", b"ModuleName", b"EventID"] + [b"Message:" + s for s in SERVERS]
        want = []
        for a in ALERTS:
            r = [type_text(a), a["time"], a["time"], a["module"], a["event_id"]] + [b""] * len(SERVERS)
            r[5 + column(a)] = message(a)
            want.append(r)
    else:
        header = [b"Type", b"Time", b"RawTime", b"ServerName", b"ModuleName", b"EventID", b"Message"]
        want = [fields(a) for a in ALERTS]
    check(f"{fmt} reads with Python's csv module (strict), every field as written",
          rows == [header] + want, f"{len(rows)} rows; first difference: " +
          next((f"{g!r} != {w!r}" for g, w in zip(rows, [header] + want) if g != w), "in the count"))
    mlr = subprocess.run(["mlr", "--icsv", "--ojsonl", "cat", os.path.join(DIR, f"export.{fmt}")],
                         capture_output=True)
    got = mlr.stdout.count(b"\n")
    check(f"Miller reads {fmt} record by record", mlr.returncode == 0 and got == len(ALERTS),
          f"exit {mlr.returncode}, {got} records: {mlr.stderr.decode(errors='replace')}")

# ---- tsv and tsv2: fixed field counts ------------------------------------------------
for fmt, width in (("tsv", 5 + len(SERVERS)), ("tsv2", 7)):
    lines = read(f"export.{fmt}").split(b"\n")[:-1]
    counts = sorted({len(line.split(b"\t")) for line in lines})
    check(f"{fmt}: {len(ALERTS) + 1} lines of {width} fields",
          len(lines) == len(ALERTS) + 1 and counts == [width], f"{len(lines)} lines, field counts {counts}")
    if fmt == "tsv2":
        spaced = [[re.sub(rb"[\t\n\r]", b" ", f) for f in fields(a)] for a in ALERTS]
        check("tsv2 fields as written, TAB and line feed as spaces",
              [line.split(b"\t") for line in lines[1:]] == spaced)


# ---- md: rendered by cmark-gfm, each field in its own cell -----------------------------
class Cells(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.rows, self.cell = [], None

    def handle_starttag(self, tag, attrs):
        if tag == "tr":
            self.rows.append([])
        elif tag in ("td", "th"):
            self.cell = ""

    def handle_endtag(self, tag):
        if tag in ("td", "th") and self.cell is not None:
            self.rows[-1].append(self.cell)
            self.cell = None

    def handle_data(self, data):
        if self.cell is not None:
            self.cell += data


cmark = subprocess.run(["cmark-gfm", "-e", "table", os.path.join(DIR, "export.md")], capture_output=True)
parser = Cells()
parser.feed(cmark.stdout.decode("utf-8", "replace"))
rows = parser.rows


def md_text(b):
    return re.sub(r"[\n\r]", " ", utf8(b)).strip()


want = [["Type", "Time", "RawTime", "ModuleName", "EventID"] + [md_text(b"Message:" + s) for s in SERVERS]]
for a in ALERTS:
    r = [md_text(type_text(a)), utf8(a["time"]), utf8(a["time"]), md_text(a["module"]), md_text(a["event_id"])]
    r += [""] * len(SERVERS)
    r[5 + column(a)] = md_text(message(a))
    want.append(r)
got = [[c.strip() for c in r] for r in rows]
check("md renders with cmark-gfm -e table, each field literally in its own cell",
      cmark.returncode == 0 and got == want,
      f"{len(got)} rows; first difference: " +
      next((f"{g!r} != {w!r}" for g, w in zip(got, want) if g != w), "in the count"))

# ---- log: a line per alert, TIME SERVER TYPE MODULE[EVENTID]: MESSAGE ------------------
# The escapes of the timelines (C0 controls, DEL, UTF-8 C1 as \xNN per byte),
# TAB too, and in the words before the message the blank as well.
def log_escape(b, word):
    out = bytearray()
    i = 0
    while i < len(b):
        c = b[i]
        if c == 0xC2 and i + 1 < len(b) and 0x80 <= b[i + 1] <= 0x9F:
            out += b"\\x%02x\\x%02x" % (c, b[i + 1])
            i += 2
            continue
        if c < 0x20 or c == 0x7F or (word and c == 0x20):
            out += b"\\x%02x" % c
        else:
            out.append(c)
        i += 1
    return bytes(out)


def log_word(b):
    return log_escape(b, True) if b else b"-"


def iso_time(t):
    return t[0:4] + b"-" + t[5:7] + b"-" + t[8:10] + b"T" + t[11:] + b"Z"


for name, form in (("export.log", lambda t: t), ("export-iso.log", iso_time)):
    data = read(name)
    lines = data.split(b"\n")
    check(f"{name} ends with a line feed, one line per alert", lines[-1] == b"" and len(lines) == len(ALERTS) + 1,
          f"{len(lines) - 1} lines")
    lines = lines[:-1]
    want = [form(a["time"]) + b" " + log_word(a["server"]) + b" " + log_word(type_text(a)) + b" " +
            log_escape(a["module"], True) + b"[" + log_escape(a["event_id"], True) + b"]: " +
            log_escape(message(a), False) for a in ALERTS]
    check(f"{name}: every line as an independent escape writes it", lines == want,
          next((f"{g!r} != {w!r}" for g, w in zip(lines, want) if g != w), "in the count"))
    words = 6 if form(b"2026/03/01 10:00:00.000").count(b" ") else 5
    bad = []
    for i, line in enumerate(lines):
        if re.search(rb"[\x00-\x1f\x7f]", line) or C1.search(line):
            bad.append(f"line {i + 1}: a control byte")
        parts = line.split(b" ", words - 1)
        if len(parts) < words or not re.fullmatch(rb"\S*\[\S*\]:", parts[words - 2]) or \
                parts[words - 4] != log_word(ALERTS[i]["server"]):
            bad.append(f"line {i + 1}: {parts[:words - 1]!r}")
    check(f"{name}: time, server, type and MODULE[EVENTID]: always before the message, no control byte",
          not bad, "; ".join(bad[:3]))

# ---- the timelines and the terminal: no control byte but TAB and line feed -----------------
# On a terminal the reading formats colour errors, warnings and times with
# the command's own codes, which are taken out first: every other control
# byte would be a field's.
OWN_COLOURS = re.compile(rb"\x1b\[(0|2|31|33)m")
for name in sorted(os.listdir(DIR)):
    if not name.endswith(".print"):
        continue
    out = read(name)
    if name.startswith("terminal-"):
        out = OWN_COLOURS.sub(b"", out)
    controls = sorted({b for b in out if (b < 0x20 and b not in (9, 10)) or b == 0x7F})
    check(f"{name}: no control byte but TAB and line feed, no C1 control",
          out and not controls and not C1.search(out), f"controls {controls}, C1 {bool(C1.search(out))}")

# ---- the trace logs: every line one of the log's own ------------------------------------------
LINE = re.compile(rb"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3} \[\d+\] (ERROR|WARN|INFO|DETAIL|TRACE) \S+ \(\S+:\d+\) ")
for name in sorted(os.listdir(DIR)):
    if name not in ("alttrace.log", "npsimu.log"):
        continue
    lines = read(name).split(b"\n")[:-1]
    forged = [line for line in lines if not LINE.match(line) or b"forged" in line[:60]]
    controls = [line for line in lines if re.search(rb"[\x00-\x08\x0b-\x1f\x7f]", line)]
    check(f"{name}: {len(lines)} lines, none forged, no control byte",
          lines and not forged and not controls, repr((forged or controls)[:2]))

failed = results.count(False)
print(f"hostile exports: {len(results) - failed} checks passed, {failed} checks failed")
sys.exit(1 if failed else 0)
