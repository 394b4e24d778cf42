#!/usr/bin/env python3
"""Writes the seed corpus of every harness into fuzz/corpus/NAME/.

The seeds are the inputs the unit and end-to-end tests use (exported files,
correction lists, zone lists, time strings, command lines, configurations),
each prefixed with the control bytes its harness reads first. Run it again
after changing a harness's input layout; the files are committed.
"""

import hashlib
import os
import shutil
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")

HEADER_FIXED = '"Type","Time","RawTime","ModuleName","EventID"'


def header(servers, eol="\n"):
    return HEADER_FIXED + "".join(',"Message:%s"' % s for s in servers) + eol


def record(typ, raw, module, event, column, columns, msg, eol="\n"):
    r = '"%s","%s","%s","%s","%s"' % (typ, raw, raw, module, event)
    for j in range(columns):
        r += ","
        if j == column:
            r += '"%s"' % msg
    return r + eol


def csv_files():
    """Exported files in the csv form, well-formed and not."""
    s3 = ["srv1", "srv2", "srv3"]
    good = header(s3) + "".join(
        record(t, "2024/05/01 10:00:%02d.%03d" % (i, i * 7), "vekmod", str(1000 + i), i % 3, 3,
               "message %d" % i)
        for i, t in enumerate(["Error", "Warning", "Information", "error", "INFO", "Bogus"]))
    return {
        "three_servers": good,
        "crlf": good.replace("\n", "\r\n"),
        "comments": "# exported by vekalttrace\n#\n" + good + "# end\n",
        "quotes": header(["a", "b"]) + record("Error", "2024/01/01 00:00:00.000", "m,od", "7",
                                              1, 2, 'say ""hi"", then ""bye""'),
        "unquoted": header(["a"]) + 'Error , 2024/01/01 00:00:00.000,2024/01/01 00:00:00.000 ,\tmod, 1 ,plain text\n',
        "empty_columns": header(["a", "b"]) + record("Warning", "2024/01/01 00:00:00.000", "m", "1", -1, 2, ""),
        "header_only": header(["only"]),
        "no_header": record("Error", "2024/01/01 00:00:00.000", "m", "1", 0, 1, "x"),
        "csv2": '"Type","Time","RawTime","ServerName","ModuleName","EventID","Message"\n'
                '"Error","2024/01/01 00:00:00.000","2024/01/01 00:00:00.000","a","m","1","x"\n',
        "bom": "\ufeff" + header(["a"]) + record("Error", "2024/01/01 00:00:00.000", "m", "1", 0, 1, "x"),
        "late_header": "#\n" * 11 + header(["a"]),
        "bad_heading": HEADER_FIXED + ',"Message:a",Message:b,"Message:"\n',
        "too_many": header(["s%d" % i for i in range(12)]) + record("Error", "x", "m", "1", 11, 12, "y"),
        "long_name": header(["n" * 70]) + record("Error", "2024/01/01 00:00:00.000", "m" * 40, "12345678",
                                                 0, 1, "z" * 600),
        "long_line": header(["a", "b"]) + record("Error", "2024/01/01 00:00:00.000", "m", "1", 0, 2,
                                                 "w" * 3000),
        "bad_times": header(["a"]) + record("Error", "2024-01-01 00:00:00.000", "m", "1", 0, 1, "x")
        + record("Error", "short", "m", "1", 0, 1, "y") + record("Error", "", "m", "1", 0, 1, "z"),
        "multiline": header(["a", "b"]) + record("Error", "2024/01/01 00:00:00.000", 'm""x', "1", 1, 2,
                                                 "first\nsecond\r\nthird, \"\"quoted\"\""),
        "quoted_empty": header(["a", "b"]) + record("Warning", "2024/01/01 00:00:00.000", "m", "1", 0, 2, "")
        + '"Error","t","2024/01/01 00:00:00.000","m","1","",""\n',
        "spreadsheet": "\ufeffType,Time,RawTime,ModuleName,EventID,Message:a,Message:b c\r\n"
        'Error,2024/01/01 00:00:00.000,2024/01/01 00:00:00.000,mod,1,,"two\r\nlines"\r\n',
        "open_quote": header(["a"]) + '"Error","t","2024/01/01 00:00:00.000","m","1","never closed\n'
        + record("Error", "2024/01/01 00:00:00.000", "m", "2", 0, 1, "swallowed"),
    }


def time_files():
    """Exported files whose times a spreadsheet or Python saved again, read or not."""
    def line(typ, time, raw, column, columns, msg):
        r = '"%s","%s","%s","mod","1"' % (typ, time, raw)
        for j in range(columns):
            r += ","
            if j == column:
                r += '"%s"' % msg
        return r + "\n"

    saved = ["2026-12-16 07:50:06", "2026-12-16T07:50:06.123000", "2026-12-16 07:50:06.5",
             "2026-12-16 07:50:06.123456789", "2026/12/16 07:50:06", "2026-12-16t07:50:06.1"]
    offsets = ["2026-12-16T07:50:06.123Z", "2026-12-16T08:50:06+01:00", "2026-12-16T02:50:06-05:00",
               "2026-12-16T13:20:06+0530", "2026-12-16T09:50:06+02", "1890-03-01T00:00:00+00:53:28",
               "2026/12/16 07:50:06.250z"]
    day_first = ["12/16/2026 7:50", "16.12.2026 07:50", "16/12/2026", "26-12-16 07:50:06", "1/2/2026T07:50"]
    refused = ["2026-13-01 00:00:00", "2026-02-29 00:00:00", "2026-12-16 24:00:00", "2026-12-16 07:50",
               "2026-12-16 07:50:06.1234567890", "2026-12-16T07:50:06+24:00", "2026-12-16T07:50:06+01:0",
               "2026-12-16 07:50:06 ", "2026-12-16T07:50:06 Z"]
    classic = "2026/12/16 07:50:06.000"
    h = header(["a", "b"])
    return {
        "times_saved": h + "".join(line("Error", t, t, i % 2, 2, "m%d" % i) for i, t in enumerate(saved)),
        "times_offsets": h + "".join(line("Warning", t, t, i % 2, 2, "o%d" % i) for i, t in enumerate(offsets))
        + "".join(line("Error", t, classic, 0, 2, "time%d" % i) for i, t in enumerate(offsets)),
        "times_day_first": h + "".join(line("Error", t, t, 1, 2, "d%d" % i) for i, t in enumerate(day_first)),
        "times_refused": h + "".join(line("Error", t, t, 0, 2, "r%d" % i) for i, t in enumerate(refused))
        + line("Error", "16.12.2026 08:50", classic, 1, 2, "time not read"),
        "times_csv2": '"Type","Time","RawTime","ServerName","ModuleName","EventID","Message"\n'
        + "".join('"Error","%s","%s","a","m","%d","x"\n' % (t, t, i)
                  for i, t in enumerate(saved[:2] + offsets[:2] + day_first[:2])),
        "quoted_empty_beside_text": h + '"Error","","2024/03/10 00:19:27.478","m","1","","c"\n',
    }


def seeds_csv_field():
    out = {}
    lines = [
        '"Error","2024/01/01 00:00:00.000","2024/01/01 00:00:00.000","mod","1","msg",,',
        '"a""b","c,d",  e f ,\t"g"h",',
        '"unterminated',
        '""""""',
        ',,,,,',
        '"x"   ,"y"trailing,z',
    ]
    for i, line in enumerate(lines):
        for size in (1, 2, 8, 24, 255):
            out["line%d_%d" % (i, size)] = bytes([size - 1]) + line.encode()
    return out


def seeds_csv_reader():
    out = {}
    texts = dict(csv_files())
    texts.update({
        "states": 'a,"b,c","d""e"\r\n"x\ny"z,\rw\n\n# c\n,,\n"open',
        "bom_part": "\xef\xbbx,y\n",
        "crlf_inside": '# c\r\n"a\r\nb","c\rd"\r\n',
    })
    for name, text in texts.items():
        data = text.encode("utf-8") if name in csv_files() else text.encode("latin-1")
        for piece, caps in ((0, 5), (6, 5), (0, 3), (2, 0), (254, 17)):
            out["%s_%d_%d" % (name, piece, caps)] = bytes([piece, caps]) + data
    return out


def seeds_import():
    out = {}
    files = dict(csv_files())
    files.update(time_files())
    for name, text in files.items():
        out[name] = bytes([3, 10]) + text.encode("utf-8")
        out[name + "_small"] = bytes([0, 1]) + text.encode("utf-8")
    return out


def seeds_correction():
    texts = ["0,-500,+1h", "0|-500|+1h", "0:-500:+1h", "0 -500 +1h", "0,,-500,,+1h", "1d2h3m4s5ms",
             "5ms4s3m2h1d", "-1h30m", "1D2H", "1h2h", "1x", "1mx", "1 h", "+-1h", "   ", "+", "5",
             "24d20h31m23s647ms", "24d20h31m23s648ms", "-24d20h31m23s648ms", "99999999999d", "1d5",
             "2147483648", "-2147483649", "1h|-30m", "1w"]
    return {"t%02d" % i: bytes([2]) + t.encode() for i, t in enumerate(texts)}


def seeds_timezone():
    texts = ["UTC", "UTC|JST-9", "Asia/Tokyo#Europe/Berlin#UTC", "UTC  JST-9", "|||", "", "local",
             "EST5EDT,M3.2.0,M11.1.0|UTC"]
    return {"z%02d_%d" % (i, n): bytes([n]) + t.encode() for i, t in enumerate(texts) for n in (0, 1, 2)}


def seeds_vektime():
    cases = [
        (1, "2024/02/29 23:59:59.999"), (-1, "2024/01/01 00:00:00.000"),
        (-1000, "2024/01/01 00:00:00.000"), (86400000, "2024/06/15 12:00:00.000"),
        (0, "2024/13/45 25:00:00.000"), (1, "2024/13/45 25:00:00.000"), (0, "0000/00/00 00:00:00.000"),
        (5, "2024/01/01 00:00:00.00"), (5, "2024-01-01 00:00:00.000"), (5, "2024/01/01 00:00:00.0a0"),
        (2147483647, "9999/12/31 23:59:59.999"), (-2147483648, "0000/01/01 00:00:00.000"),
        (7, "2024/01/01 00:00:00.000trailing"),
    ]
    out = {}
    for i, (offset, s) in enumerate(cases):
        for size in (0, 8, 24, 40):
            out["v%02d_%d" % (i, size)] = struct.pack("<iB", offset, size) + s.encode()
    return out


def seeds_getopt():
    cmds = [
        [], ["-h"], ["--list-sort"], ["--list-format"], ["-r"], ["--sort", "desc"], ["--sort", "asc-usort"],
        ["--sort", "3"], ["-m", "min"], ["-m", "max"], ["-m", "0"], ["-m", "2147483648"], ["-m", "10x"],
        ["-c", "now"], ["-c", "1h|-30m"], ["-c", "1w"], ["-c", "0,1h", "--timezone", "UTC|JST-9"],
        ["--timezone", "UTC"], ["-i", "/tmp/in.csv", "-c", "now"], ["-o", "out.csv", "--print"],
        ["--print", "-o", "out.csv"], ["-o", "-r"], ["--format", "json"], ["--format", "TXT3"],
        ["--format", "md", "--message-width", "5"], ["--message-width", "auto"],
        ["--message-width", "10000"], ["--Help"], ["-H"], ["-m"], ["-c"], ["--sort"], ["--format"],
        ["-o", "%n%s%s%x"], ["--format", "%s%s%s"], ["-c", "%n"],
        ["--since", "2026/12/16 08:01:00", "--until", "2026-12-16T08:01:05.5"], ["--since", "-15m"],
        ["--until", "now"], ["--since", "today"], ["--since", "08:01"], ["--around", "-1h", "--span", "30s"],
        ["--span", "1m"], ["--since", "2026/02/30"], ["--since", "-90"], ["--since", "now", "--until", "-1h"],
        ["--server", "node1,node2"], ["--server", "a,,b"], ["--type", "e,warn,INFO"], ["--type", "fatal"],
        ["--module", "vekdisk"], ["--grep", "fail(ed|ure) on node[0-9]+"], ["--grep", "(db"],
        ["--exclude", "Periodic check [0-9]+", "--exclude", "^Heartbeat"], ["--grep", "db", "--exclude", "(x"],
        ["--print", "--no-pager"], ["-i", "-", "-m", "5"],
    ]
    return {"a%02d" % i: b"\0".join(a.encode() for a in args) for i, args in enumerate(cmds)}


def conf(servers, extra=""):
    s = '<?xml version="1.0"?>\n<root>\n' + extra
    for name, prio, api in servers:
        s += '  <server name="%s"><priority>%s</priority>' % (name, prio)
        if api:
            s += "<api>%s</api>" % api
        s += "</server>\n"
    return s + "</root>\n"


def seeds_config():
    full = conf([("srv1", 0, "127.0.0.1:29101"), ("srv2", 1, "127.0.0.1:29102")],
                "  <all><num><server>8</server></num></all>\n"
                "  <alttrace><log><level>16</level><size>5000</size></log>"
                "<alert><retry>1</retry><interval>10</interval></alert><apito>3</apito>"
                "<time><dst>1</dst><timezones>UTC|JST-9</timezones></time></alttrace>\n")
    texts = {
        "full": full,
        "one": conf([("a", 0, "")]),
        "reversed": conf([("A", 1, ""), ("B", 0, "")]),
        "dup_prio": conf([("a", 0, ""), ("b", 0, "")]),
        "bad_prio": conf([("a", 0, ""), ("b", 2, "")]),
        "neg_prio": conf([("a", -1, "")]),
        "text_prio": conf([("a", " 12x", "")]),
        "none": conf([]),
        "long_name": conf([("n" * 255, 0, "")]),
        "too_long_name": conf([("n" * 256, 0, "")]),
        "format_name": conf([("%n%s%s", 0, "%s:%n")]),
        "malformed": '<root><server name="a"><priority>0</priority></root',
        "two_roots": "<root/><root/>",
        "empty": "",
        "entities": '<!DOCTYPE r [<!ENTITY e "x">]><root><alttrace><apito>&e;</apito></alttrace></root>',
        "big_int": conf([("a", "2147483648", "")], "<alttrace><apito>-2147483648</apito></alttrace>"),
        "no_name": '<root><server><priority>0</priority></server><server name=""/></root>',
    }
    out = {k: v.encode() for k, v in texts.items()}
    out["key_attr"] = b"/root/server@srv2/api\n" + full.encode()
    out["key_bad"] = b"/root//server@/x@y@z\n" + full.encode()
    out["key_root"] = b"/\n" + full.encode()
    return out


def seeds_writers():
    """Alerts for the writers: two control bytes (width, locale, colour), then
    six fields per alert, each ended by 0xFF."""
    def alerts(rows):
        return b"".join(b"\xff".join(f for f in row) + b"\xff" for row in rows)
    plain = [
        (b"node1", b"1", b"vekdisk", b"3106", b"I/O error on /data (EIO). Resource group \"db\" degraded.", b"\x01"),
        (b"node2", b"2", b"vekhb", b"1102", b"Heartbeat from node2 late by 1200 ms.", b"\x02"),
        (b"node3", b"3", b"veknm", b"2220", b"Takeover started.", b"\x03\x05"),
    ]
    hostile = [
        (b"n \"1\", |x", b"3x\t", b"mod\nX\tY\x1b[2J\r", b"\t|x\x7f", b"\x1b]0;pwned\x07\x1b[31mred", b"\x00"),
        (b"plain", b"", b"", b"", b"C1 \xc2\x9b2J \xc2\x85 end \xc2\xa0 ok", b"\x10"),
        (b"\xe6\x9d\xb1\xe4\xba\xac", b"1", b"\xe3\x83\xa2", b"7",
         b"\xe3\x83\x87\xe3\x82\xa3\xe3\x82\xb9\xe3\x82\xaf e\xcc\x81 \xf0\x9f\x9a\x80 \xfe", b"\xfe"),
    ]
    out = {}
    for width in (0, 60, 180, 255):
        for mode in range(4):
            out["plain_%d_%d" % (width, mode)] = bytes([width, mode]) + alerts(plain)
            out["hostile_%d_%d" % (width, mode)] = bytes([width, mode]) + alerts(hostile)
    out["empty"] = b"\x3c\x01"
    return out


HARNESSES = {
    "csv_field": seeds_csv_field,
    "csv_reader": seeds_csv_reader,
    "import": seeds_import,
    "correction": seeds_correction,
    "timezone": seeds_timezone,
    "vektime": seeds_vektime,
    "getopt": seeds_getopt,
    "config": seeds_config,
    "writers": seeds_writers,
}


def main():
    names = sys.argv[1:] or list(HARNESSES)
    for name in names:
        d = os.path.join(CORPUS, name)
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
        for label, data in sorted(HARNESSES[name]().items()):
            # Content-addressed like libFuzzer's own files, with a readable prefix.
            digest = hashlib.sha1(data).hexdigest()[:12]
            with open(os.path.join(d, "%s-%s" % (label, digest)), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
