"""The html page of vekalttrace in a real browser: pages made by the built
command from a temporary installation, opened headless from file:// and
checked from the live page through its read-only hooks (window.vekTimeline).

Run by ctest (tests/CMakeLists.txt), which passes VEK_BUILD_DIR,
VEK_SOURCE_DIR and VEK_ARTIFACT_DIR; one ctest entry per test class.
"""

import os
import sqlite3
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vekpage  # noqa: E402

ARTIFACTS = os.environ.get("VEK_ARTIFACT_DIR") or os.path.join(vekpage.BUILD_DIR or ".", "browser-artifacts")

# The demo's corrections typed in, with the zones the servers keep.
DEMO_ARGS = ("-m", "max", "-c", "0,+1500,-9h4m", "--timezone", "UTC|UTC|Asia/Tokyo")


def setUpModule():
    missing = vekpage.missing_tools()
    if missing:
        raise RuntimeError("missing for the browser tests: %s (scripts/setup.sh installs them, "
                           "and the build makes vekalttrace)" % ", ".join(missing))
    os.makedirs(ARTIFACTS, exist_ok=True)


def severe(entries):
    return [e for e in entries if e.get("level") == "SEVERE"]


class PageTest(unittest.TestCase):
    """One browser for the tests of a class; each test opens its page."""

    javascript = True

    @classmethod
    def setUpClass(cls):
        cls.browser = vekpage.Browser(javascript=cls.javascript)

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()

    def setUp(self):
        self.browser.console()  # drop what earlier tests left

    def tearDown(self):
        errors = severe(self.browser.console())
        self.assertEqual(errors, [], "console errors")

    @property
    def js(self):
        return self.browser.js

    def hover(self, x, y):
        from selenium.webdriver.common.action_chains import ActionChains
        chain = ActionChains(self.browser.driver)
        chain.w3c_actions.pointer_action.move_to_location(int(round(x)), int(round(y)))
        chain.perform()

    def click_at(self, x, y):
        from selenium.webdriver.common.action_chains import ActionChains
        chain = ActionChains(self.browser.driver)
        chain.w3c_actions.pointer_action.move_to_location(int(round(x)), int(round(y)))
        chain.w3c_actions.pointer_action.click()
        chain.perform()

    def drag(self, x1, x2, y, shift=False):
        """A drag from x1 to x2 at y, with Shift held throughout when asked."""
        from selenium.webdriver.common.actions.action_builder import ActionBuilder
        from selenium.webdriver.common.keys import Keys
        ab = ActionBuilder(self.browser.driver)
        keys, ptr = ab.key_action, ab.pointer_action

        # Each tick has one action of each source, so that the key stays
        # down over every pointer action.
        def tick(pointer_step):
            pointer_step()
            keys.pause(0)

        if shift:
            keys.key_down(Keys.SHIFT)
            ptr.pause(0)
        tick(lambda: ptr.move_to_location(int(x1), int(y)))
        tick(ptr.pointer_down)
        for k in range(1, 6):
            tick(lambda k=k: ptr.move_to_location(int(x1 + (x2 - x1) * k / 5), int(y)))
        tick(ptr.pointer_up)
        if shift:
            keys.key_up(Keys.SHIFT)
            ptr.pause(0)
        ab.perform()

    def scroll_canvas_into_view(self):
        self.js("document.getElementById('canvas').scrollIntoView({block: 'center'});")

    def mark_of(self, message):
        """The drawn mark (index, x, y) of the alert with this message."""
        for lane in range(len(self.js("return window.vekTimeline.lanes();"))):
            for m in self.js("return window.vekTimeline.markPositions(arguments[0]);", lane):
                if self.js("return window.vekTimeline.alert(arguments[0]).message;", m["index"]) == message:
                    return m
        self.fail("no drawn mark for %r" % message)


class DemoPage(PageTest):
    """The demo cluster's page: lanes, marks, tooltip, click, zoom, pan, keys."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.inst = vekpage.Install(["node1", "node2", "node3"])
        cls.tsv = vekpage.demo_alerts()
        cls.inst.add_tsv(cls.tsv)
        cls.page = cls.inst.page(*DEMO_ARGS)

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.inst.__exit__(None, None, None)

    def setUp(self):
        super().setUp()
        self.browser.open(self.page)
        self.lanes = self.browser.wait_drawn()

    def test_lanes_in_priority_order_with_a_mark_per_alert(self):
        expected = {}
        for line in self.tsv.splitlines():
            expected[line.split("\t")[0]] = expected.get(line.split("\t")[0], 0) + 1
        self.assertEqual([lane["name"] for lane in self.lanes], ["node1", "node2", "node3"])
        for lane in self.lanes:
            self.assertEqual(lane["marks"], expected[lane["name"]], lane)
            # At the whole span every mark is in view and none is crowded out.
            self.assertEqual((lane["drawn"], lane["counted"], lane["outside"]), (lane["marks"], 0, 0), lane)
            positions = self.js("return window.vekTimeline.markPositions(arguments[0]);", self.lanes.index(lane))
            self.assertEqual(len(positions), lane["marks"])
            # Marks of one place stack instead of covering one another.
            spots = {(round(p["x"]), round(p["y"])) for p in positions}
            self.assertEqual(len(spots), len(positions), lane["name"])
        self.assertEqual(self.js("return window.vekTimeline.count();"), sum(expected.values()))
        self.assertEqual(self.js("return window.vekTimeline.unplaced();"), 0)

    def test_heading_shows_corrections_and_zones(self):
        rows = self.js("return [...document.querySelectorAll('table.servers tbody tr')]"
                       ".map(tr => [...tr.cells].map(td => td.textContent));")
        self.assertEqual(rows, [
            ["0", "node1", "104", "0", "1", "+0 ms", "UTC"],
            ["1", "node2", "105", "2", "1", "+1500 ms (+1 s 500 ms)", "UTC"],
            ["2", "node3", "103", "0", "1", "-32640000 ms (-9 h 4 m 0 ms)", "Asia/Tokyo"],
        ])
        self.assertEqual(self.js("return document.querySelector('p.span').textContent;"),
                         "312 alerts on the timeline, from 2026/12/16 07:50:06.000 to 2026/12/16 08:01:31.000.")

    def test_tooltip_of_a_known_alert_and_click_to_its_row(self):
        message = 'I/O error on /data (EIO). Resource group "db" degraded.'
        self.scroll_canvas_into_view()
        mark = self.mark_of(message)
        self.hover(mark["x"], mark["y"])
        tip = self.js("const t = document.getElementById('tooltip'); return t.hidden ? null : t.innerText;")
        self.assertIsNotNone(tip, "no tooltip on hover")
        # node2's clock ran 1.5 s late: raw 08:01:00.400 is 08:01:01.900 corrected.
        self.assertEqual(tip.split("\n"), [
            "\u25B2\u00A0Error \u00B7 node2",
            "Time", "2026/12/16 08:01:01.900",
            "Raw time", "2026/12/16 08:01:00.400",
            "Module", "vekdisk",
            "Event ID", "3106",
            message,
        ])
        # The picture of the page as a reader first sees it, with this tooltip.
        self.js("window.scrollTo(0, 0);")
        top = self.js("return window.vekTimeline.markPosition(arguments[0]);", mark["index"])
        self.hover(top["x"], top["y"])
        self.browser.driver.save_screenshot(os.path.join(ARTIFACTS, "html-timeline.png"))
        self.scroll_canvas_into_view()
        mark = self.js("return window.vekTimeline.markPosition(arguments[0]);", mark["index"])

        self.click_at(mark["x"], mark["y"])
        row = self.js("""
            const tr = document.getElementById('a' + arguments[0]);
            if (!tr) return null;
            const box = tr.getBoundingClientRect();
            return {hl: tr.classList.contains('hl'), text: tr.cells[6].textContent,
                    seen: box.top >= 0 && box.bottom <= window.innerHeight,
                    marked: document.querySelectorAll('#alert-rows tr.hl').length};""", mark["index"])
        self.assertEqual(row, {"hl": True, "text": message, "seen": True, "marked": 1})

    def test_zoom_by_drag_wheel_and_buttons_and_pan(self):
        self.scroll_canvas_into_view()
        view = lambda: self.js("return window.vekTimeline.view();")  # noqa: E731
        whole = view()
        box = self.js("return document.getElementById('canvas').getBoundingClientRect().toJSON();")
        y = box["top"] + 100
        # Drag across the right tenth of the plot: the story of the failover.
        x1, x2 = box["left"] + box["width"] * 0.85, box["left"] + box["width"] * 0.95
        self.drag(x1, x2, y)
        zoomed = view()
        self.assertLess(zoomed["end"] - zoomed["start"], (whole["end"] - whole["start"]) / 5)
        self.assertGreater(zoomed["start"], whole["start"])
        lanes = self.js("return window.vekTimeline.lanes();")
        self.assertGreater(sum(lane["outside"] for lane in lanes), 0)
        for lane in lanes:
            self.assertEqual(lane["drawn"] + lane["counted"] + lane["outside"], lane["marks"], lane)

        # A shift-drag moves the view without changing its length.
        self.drag(x2, x1, y, shift=True)
        panned = view()
        self.assertAlmostEqual(panned["end"] - panned["start"], zoomed["end"] - zoomed["start"], delta=1)
        self.assertGreater(panned["start"], zoomed["start"])

        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.common.actions.wheel_input import ScrollOrigin
        canvas = self.browser.driver.find_element("id", "canvas")
        before = view()
        ActionChains(self.browser.driver).scroll_from_origin(ScrollOrigin.from_element(canvas), 0, -300).perform()
        after = view()
        self.assertLess(after["end"] - after["start"], before["end"] - before["start"])

        self.js("document.querySelector('[data-act=zoom-out]').click();")
        out = view()
        self.assertAlmostEqual(out["end"] - out["start"], 2 * (after["end"] - after["start"]), delta=1)
        self.js("document.querySelector('[data-act=pan-right]').click();")
        right = view()
        self.assertAlmostEqual(right["start"] - out["start"], (out["end"] - out["start"]) / 4, delta=1)
        self.js("document.querySelector('[data-act=reset]').click();")
        self.assertEqual(view(), whole)

    def test_keyboard_focus_walks_the_marks(self):
        from selenium.webdriver.common.keys import Keys
        self.scroll_canvas_into_view()
        canvas = self.browser.driver.find_element("id", "canvas")
        # Tab from the last toolbar button lands on the canvas, as a keyboard user gets there.
        self.js("document.querySelector('[data-act=reset]').focus();")
        from selenium.webdriver.common.action_chains import ActionChains
        ActionChains(self.browser.driver).send_keys(Keys.TAB).perform()
        self.assertEqual(self.js("return document.activeElement.id;"), "canvas")
        canvas.send_keys(Keys.END)  # no binding: nothing happens
        canvas.send_keys(Keys.ARROW_DOWN)
        canvas.send_keys(Keys.ARROW_DOWN)
        tip = self.js("const t = document.getElementById('tooltip'); return t.hidden ? '' : t.innerText;")
        self.assertIn("node3", tip.split("\n")[0])
        live = self.js("return document.getElementById('mark-live').textContent;")
        self.assertTrue(live.startswith("Information, node3, 2026/12/16 "), live)
        canvas.send_keys(Keys.ENTER)
        self.assertEqual(self.js("return document.querySelectorAll('#alert-rows tr.hl').length;"), 1)


class HostilePage(PageTest):
    """Messages, modules and a server name that would run script if they were
    taken as markup, in the plain rows and in the JSON data alike."""

    PAYLOADS = [
        "</script><script>window.__pwned = 1</script>",
        "<img src=x onerror=\"window.__pwned = 2\">",
        "<!-- <script>window.__pwned = 3</script>",
        "\"quoted\" 'single' & &amp; <b>bold</b>",
        "line\u2028separator\u2029paragraph",
        "tab\there\nand a new line",
        "<svg onload=window.__pwned=4>",
    ]
    SERVER = "n<b>\"x\"&'y'"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.inst = vekpage.Install(["node1", "node2"])
        # The server list comes from the configuration: a name that markup
        # would misread, written as XML wants it.
        conf = cls.inst.path("etc/vek.conf")
        with open(conf) as f:
            text = f.read()
        with open(conf, "w") as f:
            f.write(text.replace('name="node2"', 'name="n&lt;b&gt;&quot;x&quot;&amp;\'y\'"'))
        rows = []
        # 1200 ordinary alerts first, so that the payloads are both among the
        # plain rows (the first 1000) and in the JSON data.
        for i in range(1200):
            rows.append(("node1", "vekmon", "5001", "3", "2026/03/01 10:%02d:%02d.000" % (i // 60 % 60, i % 60),
                         "check %d" % i))
        for k, p in enumerate(cls.PAYLOADS):
            rows.append(("node1", "<i>mod", "9%d" % k, "1", "2026/03/01 09:00:%02d.000" % k, p))
            rows.append((cls.SERVER, "mod&", "8%d" % k, "2", "2026/03/01 11:00:%02d.000" % k, p))
        cls.inst.add_alerts(rows)
        # Bytes that are not UTF-8, past what vekalert lets in.
        db = sqlite3.connect(cls.inst.path("alert/alertlog.db"))
        db.execute("INSERT INTO alert (event_id, type, server_name, module_name, time, message) VALUES "
                   "('77', '3', 'node1', 'm', '2026/03/01 09:30:00.000', CAST(? AS TEXT))",
                   (b"bad \xff byte \xe2\x82 cut",))
        db.commit()
        db.close()
        cls.args = ("-m", "max", "-c", "0,+1500")
        cls.page = cls.inst.page(*cls.args)

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.inst.__exit__(None, None, None)

    def test_every_alert_reads_as_the_csv2_export_has_it(self):
        """The plain rows and the JSON rows (times as numbers, raw times as
        distances) give back exactly the fields of the csv2 export."""
        import csv
        import io
        export = self.inst.alttrace("--format", "csv2", "--print", *self.args).stdout
        # csv2 writes the bytes as they are; the page shows them as UTF-8
        # with U+FFFD for what is not, as Python's decoder does.
        rows = list(csv.reader(io.StringIO(export.decode("utf-8", errors="replace"), newline="")))
        self.assertEqual(rows[0], ["Type", "Time", "RawTime", "ServerName", "ModuleName", "EventID", "Message"])
        self.browser.open(self.page)
        self.browser.wait_drawn()
        shown = self.js("const out = []; for (let i = 0; i < window.vekTimeline.count(); i++) {"
                        " const a = window.vekTimeline.alert(i);"
                        " out.push([a.type, a.time, a.rawTime, a.server, a.module, a.eventId, a.message]); }"
                        " return out;")
        self.assertEqual(len(shown), len(rows) - 1)
        for i, (got, want) in enumerate(zip(shown, rows[1:])):
            # csv2 quotes a server name without doubling the quotes in it,
            # so a csv reader cannot give this one back.
            if want[3] != "node1":
                self.assertEqual(got[3], self.SERVER, "alert %d" % i)
                want[3] = self.SERVER
            self.assertEqual(got, want, "alert %d" % i)

    def test_nothing_from_the_data_runs_and_every_text_reads_as_written(self):
        self.browser.open(self.page)
        lanes = self.browser.wait_drawn()
        self.assertEqual([lane["name"] for lane in lanes], ["node1", self.SERVER])
        self.assertIsNone(self.js("return window.__pwned;"))
        # No element was made from the data: the only scripts, images and
        # svgs are the page's own.
        self.assertEqual(self.js("return document.scripts.length;"), 3)
        self.assertEqual(self.js("return document.querySelectorAll('img, svg, b, i').length;"), 0)

        n = self.js("return window.vekTimeline.count();")
        self.assertEqual(n, 1200 + 2 * len(self.PAYLOADS) + 1)
        messages = self.js("const out = []; for (let i = 0; i < arguments[0]; i++) "
                           "out.push(window.vekTimeline.alert(i)); return out;", n)
        # Sorted by time: node1's payloads (09:00) among the plain rows, the
        # other server's (11:00) after the 1000th row, in the JSON data.
        first = [a for a in messages if a["module"] == "<i>mod"]
        last = [a for a in messages if a["module"] == "mod&"]
        self.assertEqual([a["message"] for a in first], self.PAYLOADS)
        self.assertEqual([a["message"] for a in last], self.PAYLOADS)
        self.assertTrue(all(a["index"] < 1000 for a in first))
        self.assertTrue(all(a["index"] >= 1000 for a in last))
        self.assertTrue(all(a["server"] == self.SERVER for a in last))
        bad = [a for a in messages if a["eventId"] == "77"]
        self.assertEqual(bad[0]["message"], "bad \ufffd byte \ufffd cut")

        # The table shows the same texts, on its first page and on the last.
        cell = "return document.getElementById('a' + arguments[0]).cells[arguments[1]].textContent;"
        self.assertEqual(self.js(cell, first[0]["index"], 5), self.PAYLOADS[0])
        self.js("document.querySelector('#pager-top button:nth-of-type(4)').click();")
        self.assertEqual(self.js(cell, last[1]["index"], 6), self.PAYLOADS[1])
        self.assertEqual(self.js(cell, last[1]["index"], 3), "mod&")
        headings = self.js("return [...document.querySelectorAll('#alert-table thead th')].map(t => t.textContent);")
        self.assertEqual(headings[-1], "Message:" + self.SERVER)
        self.assertIn(self.SERVER, self.js("return document.getElementById('canvas').getAttribute('aria-label');"))

        # The tooltip of a payload shows it as text.
        self.scroll_canvas_into_view()
        self.js("document.querySelector('[data-act=reset]').click();")
        positions = self.js("return window.vekTimeline.markPositions(1);")
        target = [p for p in positions if p["index"] == last[0]["index"]]
        self.assertEqual(len(target), 1)
        self.hover(target[0]["x"], target[0]["y"])
        tip = self.js("return document.getElementById('tooltip').lastChild.textContent;")
        self.assertEqual(tip, self.PAYLOADS[0])
        self.assertIsNone(self.js("return window.__pwned;"))

    def test_click_on_a_mark_beyond_the_first_page_shows_its_page(self):
        self.browser.open(self.page)
        self.browser.wait_drawn()
        self.scroll_canvas_into_view()
        positions = self.js("return window.vekTimeline.markPositions(1);")
        self.assertTrue(positions)
        mark = max(positions, key=lambda p: p["index"])
        self.assertGreaterEqual(mark["index"], 1000)
        self.click_at(mark["x"], mark["y"])
        state = self.js("""
            const tr = document.getElementById('a' + arguments[0]);
            return {hl: !!tr && tr.classList.contains('hl'),
                    page: document.querySelector('#pager-top input').value,
                    rows: document.querySelectorAll('#alert-rows tr').length};""", mark["index"])
        self.assertEqual(state["hl"], True)
        self.assertEqual(state["page"], str(mark["index"] // 500 + 1))


class SmallPages(PageTest):
    """Pages made for one point each: alerts that have no place on the
    timeline, and many alerts of one time."""

    def test_listed_and_counted(self):
        with vekpage.Install(["node1", "node2"]) as inst:
            inst.add_alerts([
                ("node1", "m", "1", "3", "2026/05/01 10:00:00.000", "placed one"),
                ("ghost", "m", "2", "1", "2026/05/01 10:00:01.000", "from a server not in the list"),
                ("node2", "m", "3", "2", "2026/05/01 10:00:02.000", "placed two"),
            ])
            db = sqlite3.connect(inst.path("alert/alertlog.db"))
            db.execute("INSERT INTO alert (event_id, type, server_name, module_name, time, message) VALUES "
                       "('4', '7', 'node2', 'm', '2026/13/45 99:00:00.000', 'time not readable')")
            db.commit()
            db.close()
            page = inst.page()
            self.browser.open(page)
            lanes = self.browser.wait_drawn()
            self.assertEqual([lane["marks"] for lane in lanes], [1, 1])
            self.assertEqual(self.js("return window.vekTimeline.unplaced();"), 2)
            rows = self.js("return [...document.querySelectorAll('#unplaced tbody tr')]"
                           ".map(tr => [...tr.cells].map(td => td.textContent));")
            self.assertEqual(sorted(rows), sorted([
                ["Error", "2026/05/01 10:00:01.000", "ghost", "m", "2", "server not in the cluster's list",
                 "from a server not in the list"],
                ["7", "2026/13/45 99:00:00.000", "node2", "m", "4", "time not readable", "time not readable"],
            ]))
            self.assertEqual(self.js("return document.getElementById('unplaced-h').textContent;"),
                             "Not placed on the timeline: 2 alerts")


    def test_alerts_of_one_time_do_not_hide_one_another(self):
        with vekpage.Install(["node1", "node2"]) as inst:
            t = "2026/05/01 10:00:00.000"
            inst.add_alerts([("node1", "m", str(k), "1" if k % 4 == 0 else "3", t, "burst %d" % k) for k in range(12)]
                            + [("node2", "m", str(k), "2", t, "crowd %d" % k) for k in range(40)]
                            + [("node2", "m", "99", "3", "2026/05/01 10:00:30.000", "later")])
            self.browser.open(inst.page())
            lanes = self.browser.wait_drawn()
            # Twelve fit around their time, each at a place of its own.
            self.assertEqual((lanes[0]["drawn"], lanes[0]["counted"]), (12, 0))
            spots = {(round(p["x"]), round(p["y"])) for p in self.js("return window.vekTimeline.markPositions(0);")}
            self.assertEqual(len(spots), 12)
            # Forty do not: the others are counted where they are, and a
            # click on their "+N" shows the first of them in the table.
            self.assertEqual(lanes[1]["drawn"] + lanes[1]["counted"], 41)
            self.assertGreater(lanes[1]["counted"], 0)
            self.scroll_canvas_into_view()
            crowds = self.js("return window.vekTimeline.crowds(1);")
            self.assertEqual(sum(c["count"] for c in crowds), lanes[1]["counted"])
            self.click_at(crowds[0]["x"], crowds[0]["y"])
            first = min(c["first"] for c in crowds)
            self.assertEqual(self.js("return document.querySelector('#alert-rows tr.hl').id;"), "a%d" % first)
            self.assertTrue(self.js("return window.vekTimeline.alert(arguments[0]).message;", first).startswith("crowd"))


class FilteredAndEmptyPages(PageTest):
    """A page that a filter made says so, in the words of the line on
    standard error, with what it kept of what was read and the servers that
    --server left out; a page with nothing to draw says why, and shows no
    date of an empty time axis."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.inst = vekpage.Install(["node1", "node2", "node3"])
        cls.addClassCleanup(cls.inst.__exit__, None, None, None)
        cls.inst.add_tsv(vekpage.demo_alerts())

    def page_with_reason(self, inst, *args):
        """The page of these options, and the line that tells what was kept."""
        out = inst.path("log/alttrace.html")
        r = inst.alttrace("--format", "html", "-o", out, *args)
        kept = [line for line in r.stderr.decode().splitlines() if " kept (" in line]
        return out, kept[0] if kept else None

    def assert_no_epoch_date(self, path):
        text = self.js("return document.body.innerText;")
        with open(path, encoding="utf-8") as f:
            source = f.read()
        for year in ("1969", "1970"):
            self.assertNotIn(year, text)
            self.assertNotIn(year, source)

    def rows(self, selector):
        return self.js("return [...document.querySelectorAll(arguments[0])]"
                       ".map(tr => [...tr.cells].map(td => td.textContent));", selector)

    def test_a_filtered_page_names_its_filter_and_counts_right(self):
        path, kept = self.page_with_reason(self.inst, *DEMO_ARGS, "--around", "2026/12/16 08:01:00", "--span", "1m",
                                           "--server", "node1,node2")
        self.assertEqual(kept, "vekalttrace: 11 of 312 alerts kept (time 2026/12/16 08:00:00.000 to "
                               "2026/12/16 08:02:00.000; server node1,node2)")
        self.browser.open(path)
        lanes = self.browser.wait_drawn()
        d = self.browser.driver
        # Above everything else, in the words of the line on standard error.
        shown = d.find_element("id", "filter")
        self.assertTrue(shown.is_displayed())
        self.assertEqual(shown.text, "11 of 312 alerts kept by the filter: time 2026/12/16 08:00:00.000 to "
                                     "2026/12/16 08:02:00.000; server node1,node2.")
        self.assertLess(shown.location["y"], d.find_element("css selector", "table.servers").location["y"])
        self.assertEqual(d.find_elements("id", "filter-hint"), [])

        # Lanes and message columns of the servers selected only.
        self.assertEqual([lane["name"] for lane in lanes], ["node1", "node2"])
        self.assertEqual(self.js("return window.vekTimeline.count();"), 11)
        headings = self.js("return [...document.querySelectorAll('#alert-table thead th')].map(t => t.textContent);")
        self.assertEqual(headings[5:], ["Message:node1", "Message:node2"])
        # Each server's count kept beside its count read; node3 not selected.
        per_lane = {lane["name"]: lane["marks"] for lane in lanes}
        self.assertEqual(self.rows("table.servers tbody tr"), [
            ["0", "node1", "%d kept of 104 read" % per_lane["node1"], "0", "1", "+0 ms", "UTC"],
            ["1", "node2", "%d kept of 105 read" % per_lane["node2"], "2", "1", "+1500 ms (+1 s 500 ms)", "UTC"],
            ["2", "node3", "not selected (103 read)", "", "", "-32640000 ms (-9 h 4 m 0 ms)", "Asia/Tokyo"],
        ])
        self.assertEqual(per_lane["node1"] + per_lane["node2"], 11)
        # The table's rows carry a message in the column of their lane.
        first = self.js("return window.vekTimeline.alert(0);")
        row = self.js("return [...document.getElementById('a0').cells].map(td => td.textContent);")
        self.assertEqual(row[5 + ["node1", "node2"].index(first["server"])], first["message"])
        self.assert_no_epoch_date(path)
        self.js("window.scrollTo(0, 0);")
        d.save_screenshot(os.path.join(ARTIFACTS, "html-filtered.png"))

    def test_the_note_on_m_is_on_the_page_too(self):
        path, kept = self.page_with_reason(self.inst, "-m", "20", "--until", "2026/12/16 08:01:30")
        self.browser.open(path)
        self.browser.wait_drawn()
        hint = self.browser.driver.find_element("id", "filter-hint")
        r = self.inst.alttrace("--print", "-m", "20", "--until", "2026/12/16 08:01:30")
        line = [x for x in r.stderr.decode().splitlines() if "give a larger -m" in x][0]
        self.assertEqual(hint.text, "Note: " + line[len("vekalttrace: "):] + ".")
        self.assertTrue(hint.is_displayed())

    def test_pages_without_an_alert_on_the_timeline_say_why(self):
        with vekpage.Install(["node1", "node2"]) as bare, vekpage.Install(["node1"]) as stray:
            stray.add_alerts([("ghost", "m", "1", "1", "2026/05/01 10:00:00.000", "from a server not in the list")])
            cases = [
                (bare, (), "No timeline: no alert was read.", "0 alerts written"),
                (self.inst, DEMO_ARGS + ("--since", "2027/01/01"),
                 "No timeline: the filter kept none of the 312 alerts read.", "0 of 312 alerts kept"),
                (stray, (), 'No timeline: the one alert has no place on it (see "Not placed on the timeline").',
                 "0 alerts written"),
            ]
            for inst, args, why, told in cases:
                with self.subTest(why):
                    path = inst.path("log/alttrace.html")
                    r = inst.alttrace("--format", "html", "-o", path, *args)
                    self.assertIn(told, r.stderr.decode())
                    self.browser.open(path)
                    self.browser.wait_state("empty")
                    d = self.browser.driver
                    self.assertFalse(d.find_element("id", "timeline").is_displayed())
                    note = d.find_element("id", "timeline-none")
                    self.assertTrue(note.is_displayed())
                    self.assertEqual(note.text, why)
                    self.assertEqual(self.js("return window.vekTimeline.count();"), 0)
                    self.assertEqual([lane["drawn"] for lane in self.js("return window.vekTimeline.lanes();")],
                                     [0] * len(self.js("return JSON.parse(document.getElementById('vek-marks')"
                                                       ".textContent).servers;")))
                    self.assertEqual(self.js("return document.getElementById('view-range').textContent;"), "")
                    self.assert_no_epoch_date(path)
                    if inst is self.inst:
                        self.assertEqual(d.find_element("id", "filter").text,
                                         "0 of 312 alerts kept by the filter: time from 2027/01/01 00:00:00.000.")
                        d.save_screenshot(os.path.join(ARTIFACTS, "html-empty.png"))


class LaneLayout(PageTest):
    """The layout of one lane (the page's pure layoutLane, through its hook)
    on a plot 1000 pixels wide showing the times 0 to 1000 ms, so that a
    mark's x is its time: which alerts get a mark, where, and which are
    counted instead."""

    LEVELS, GAP = 5, 10  # as the page's script has them

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        inst = vekpage.Install(["node1"])
        cls.addClassCleanup(inst.__exit__, None, None, None)
        inst.add_alerts([("node1", "m", "1", "3", "2026/05/01 10:00:00.000", "any page will do")])
        cls.page = inst.page()

    def setUp(self):
        super().setUp()
        self.browser.open(self.page)
        self.browser.wait_drawn()

    def layout(self, times, types, start=0, end=1000, width=1000):
        return self.js("return window.vekTimeline.layoutLane(...arguments);", times, types, start, end, width)

    def assert_sound(self, got, times, label):
        """What holds for every lane laid out as marks: each alert in view
        has a mark or is counted, once; a mark sits at most two places from
        its time; marks on one level stay more than GAP apart."""
        indices = [m["index"] for m in got["marks"]]
        self.assertEqual(len(indices), len(set(indices)), label)
        self.assertEqual(got["drawn"] + got["counted"] + got["outside"], len(times), label)
        self.assertEqual(sum(b["count"] for b in got["band"]), got["counted"], label)
        by_level = {}
        for m in got["marks"]:
            self.assertAlmostEqual(m["x"], times[m["index"]], places=6, msg=label)
            self.assertIn(m["dx"], (0, self.GAP, -self.GAP, 2 * self.GAP, -2 * self.GAP), label)
            self.assertLess(m["level"], self.LEVELS, label)
            by_level.setdefault(m["level"], []).append(m["x"] + m["dx"])
        for level, xs in by_level.items():
            xs.sort()
            for a, b in zip(xs, xs[1:]):
                self.assertGreater(b - a, self.GAP, "%s: level %d" % (label, level))

    def test_marks_their_places_and_what_is_counted(self):
        crowd_types = [3, 1, 3, 2, 3, 0] * 10  # 60 alerts of one time, the errors among them
        cases = [
            # label, times, types, outside, drawn, counted
            ("empty lane", [], [], 0, 0, 0),
            ("apart: each at its time on the foot level", [100, 300, 700], [3, 1, 2], 0, 3, 0),
            # A mark that would touch the plot (within its half-size) is in view.
            ("out of view", [-10, -4, 500, 1004, 1010], [3, 3, 3, 3, 3], 2, 3, 0),
            ("twelve of one time all find a place", [500] * 12, [3, 3, 3, 1, 3, 3, 2, 3, 3, 1, 3, 0], 0, 12, 0),
            ("a crowd of one time", [500] * 60, crowd_types, 0, None, None),
            ("two crowds apart", [200] * 30 + [800] * 30, [3] * 60, 0, None, None),
        ]
        for label, times, types, outside, drawn, counted in cases:
            with self.subTest(label):
                got = self.layout(times, types)
                self.assertIsNone(got["bars"], label)
                self.assertEqual(got["outside"], outside, label)
                if drawn is not None:
                    self.assertEqual((got["drawn"], got["counted"]), (drawn, counted), label)
                self.assert_sound(got, times, label)

        got = self.layout([100, 300, 700], [3, 1, 2])
        self.assertEqual([(m["index"], m["x"], m["dx"], m["level"]) for m in got["marks"]],
                         [(1, 300, 0, 0), (2, 700, 0, 0), (0, 100, 0, 0)])

        # Errors claim room first, then warnings, other codes and information:
        # the first claims stack at the alerts' own time.
        got = self.layout([500] * 12, [3, 3, 3, 1, 3, 3, 2, 3, 3, 1, 3, 0])
        self.assertEqual([(m["index"], m["dx"], m["level"]) for m in got["marks"][:5]],
                         [(3, 0, 0), (9, 0, 1), (6, 0, 2), (11, 0, 3), (0, 0, 4)])

        # In a crowd, what finds no room is counted in the band at its time,
        # the least severe first: every error has a mark, and no counted
        # alert is more severe than a drawn one. The band names the first
        # alert of the list it counts, and the most severe type it counts.
        rank = {1: 0, 2: 1, 0: 2, 3: 3}.get
        got = self.layout([500] * 60, crowd_types)
        self.assertGreater(got["counted"], 0)
        drawn_types = [crowd_types[m["index"]] for m in got["marks"]]
        self.assertEqual(drawn_types.count(1), crowd_types.count(1))
        counted = sorted(set(range(60)) - {m["index"] for m in got["marks"]})
        counted_types = [crowd_types[i] for i in counted]
        self.assertLessEqual(max(map(rank, drawn_types)), min(map(rank, counted_types)))
        self.assertEqual(got["band"], [{"col": 500, "count": len(counted), "type": min(counted_types, key=rank),
                                        "first": counted[0]}])

        got = self.layout([200] * 30 + [800] * 30, [3] * 60)
        self.assertEqual([b["col"] for b in got["band"]], [200, 800])
        self.assertEqual(got["band"][0]["count"], got["band"][1]["count"])

    def test_a_lane_too_crowded_for_marks_is_laid_out_as_counts(self):
        # More alerts in view than LEVELS * width / GAP / 2 (250 here): bars
        # of counts, one per 3 pixels (3 ms), by type.
        times = [k * 3.3 for k in range(300)]
        types = [1 if k % 10 == 0 else 3 for k in range(300)]
        got = self.layout(times, types)
        self.assertEqual((got["drawn"], got["marks"], got["band"]), (0, [], []))
        bars = got["bars"]
        self.assertIsNotNone(bars)
        self.assertEqual((bars["buckets"], bars["per"]), (334, 3))
        self.assertEqual(got["counted"], 300)
        total = [0, 0, 0, 0]
        for bar in bars["counts"]:
            for t in range(4):
                total[t] += bar["types"][t]
        self.assertEqual(total, [0, 30, 0, 270])
        self.assertEqual(bars["max"], max(sum(bar["types"]) for bar in bars["counts"]))
        # Each alert is in the bar of its 3 ms: 0 in bar 0, 3.3 in bar 1.
        self.assertEqual([(b["bar"], b["types"]) for b in bars["counts"][:2]], [(0, [0, 1, 0, 0]), (1, [0, 0, 0, 1])])
        # At the same count, a plot wide enough for them has room again.
        self.assertIsNone(self.layout(times, types, width=2000)["bars"])


class ConvertedZones(PageTest):
    """Pages of --convert-zones over the hour Berlin's clocks are put back
    (2026-10-25, 01:00Z): servers in UTC, Europe/Berlin and America/New_York
    raising an alert every 10 minutes for a week up to it, the command in
    Europe/Berlin. The axis is the instants; every time the page shows is
    Berlin's wall-clock time at its instant, in the run's form, held against
    Python's zoneinfo; the repeated hour's times carry their offsets."""

    ZONES = (("node1", "UTC"), ("node2", "Europe/Berlin"), ("node3", "America/New_York"))
    ARGS = ("-m", "max", "--convert-zones", "--timezone", "UTC Europe/Berlin America/New_York")
    WINDOW = ("--since", "2026-10-25 01:00", "--until", "2026-10-25 04:00")
    CHANGE = 1792890000000  # 2026-10-25T01:00Z in ms

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        from datetime import datetime, timedelta, timezone
        from zoneinfo import ZoneInfo
        cls.inst = vekpage.Install([name for name, _ in cls.ZONES], max_records=10000)
        cls.addClassCleanup(cls.inst.__exit__, None, None, None)
        # The alerts in the order they were raised, each message naming its
        # true instant.
        rows = []
        t = datetime(2026, 10, 18, 22, 0, tzinfo=timezone.utc)
        n = 0
        while t < datetime(2026, 10, 25, 6, 0, tzinfo=timezone.utc):
            for name, zone in cls.ZONES:
                local = t.astimezone(ZoneInfo(zone)).strftime("%Y/%m/%d %H:%M:%S.000")
                rows.append((name, "vektick", str(n % 9000 + 1), "2" if name == "node2" else "3", local,
                             "Tick %d at %s" % (n, t.strftime("%Y-%m-%dT%H:%MZ"))))
                n += 1
            t += timedelta(minutes=10)
        cls.count = n
        cls.inst.add_alerts(rows)
        page = lambda name, *args: cls.inst.page(*cls.ARGS, *args, name=name, tz="Europe/Berlin")  # noqa: E731
        cls.pages = {
            "classic": page("classic.html"),
            "classic window": page("classic-window.html", *cls.WINDOW),
            "iso": page("iso.html", "--time-format", "iso"),
            "iso window": page("iso-window.html", "--time-format", "iso", *cls.WINDOW),
        }

    def open(self, which):
        self.browser.open(self.pages[which])
        return self.browser.wait_drawn()

    def alerts(self):
        return self.js("const out = []; for (let i = 0; i < window.vekTimeline.count(); i++) "
                       "out.push(window.vekTimeline.alert(i)); return out;")

    @staticmethod
    def instant_of(alert):
        """The true instant a message names, as an aware datetime."""
        from datetime import datetime
        return datetime.fromisoformat(alert["message"].split(" at ")[1].replace("Z", "+00:00"))

    @staticmethod
    def berlin(instant):
        """Berlin's wall-clock time of an instant, and whether Berlin shows it twice."""
        from datetime import timezone
        from zoneinfo import ZoneInfo
        local = instant.astimezone(ZoneInfo("Europe/Berlin"))
        naive = local.replace(tzinfo=None)
        other = naive.replace(fold=1 - local.fold, tzinfo=ZoneInfo("Europe/Berlin"))
        twice = other.astimezone(timezone.utc) != instant and other.utcoffset() != local.utcoffset()
        return local, twice

    def test_every_time_reads_as_its_instant(self):
        """In the plain rows (the window's pages) and in the JSON rows (the
        repeated hour is past the first 1000 alerts of the whole week), every
        Time is Berlin's at the alert's true instant: classic with the offset
        exactly in the repeated hour, ISO read back by Python as the instant.
        The raw times stay the servers' own clocks."""
        from datetime import datetime
        from zoneinfo import ZoneInfo
        for which in self.pages:
            with self.subTest(which):
                self.open(which)
                alerts = self.alerts()
                self.assertEqual(len(alerts), self.count if "window" not in which else 75)
                twice_seen = 0
                for i, a in enumerate(alerts):
                    instant = self.instant_of(a)
                    local, twice = self.berlin(instant)
                    if which.startswith("iso"):
                        self.assertEqual(datetime.fromisoformat(a["time"]), instant, a)
                        self.assertEqual(a["time"], local.isoformat(timespec="milliseconds"), a)
                    else:
                        offset = " " + local.isoformat()[-6:] if twice else ""
                        self.assertEqual(a["time"], local.strftime("%Y/%m/%d %H:%M:%S.000") + offset, a)
                    twice_seen += twice
                    zone = dict(self.ZONES)[a["server"]]
                    self.assertEqual(a["rawTime"], instant.astimezone(ZoneInfo(zone)).strftime("%Y/%m/%d %H:%M:%S.000"))
                    if i > 0:
                        self.assertLessEqual(self.instant_of(alerts[i - 1]), instant, "the list is by instant")
                # Six an hour of each of three servers in the hour shown twice, twice.
                self.assertEqual(twice_seen, 36)
                if which == "classic":
                    self.assertGreaterEqual(min(i for i, a in enumerate(alerts) if a["time"].endswith("+01:00")), 1000)

    def test_lanes_in_the_order_of_the_instants_and_the_hour_unfolded(self):
        lanes = self.open("classic window")
        self.assertEqual([lane["marks"] for lane in lanes], [25, 25, 25])
        self.scroll_canvas_into_view()
        for lane in range(3):
            marks = sorted(self.js("return window.vekTimeline.markPositions(arguments[0]);", lane),
                           key=lambda m: m["x"])
            instants = [self.instant_of(self.js("return window.vekTimeline.alert(arguments[0]);", m["index"]))
                        for m in marks]
            # Left to right in the order of the instants: the second 02:10
            # lies an hour after the first, not beside it.
            self.assertEqual(instants, sorted(instants), lane)
            gaps = [b["x"] - a["x"] for a, b in zip(marks, marks[1:])]
            self.assertLess(max(gaps) - min(gaps), 1.5, "10 minutes are 10 minutes everywhere: %r" % gaps)
        # Ticks at round Berlin times, 02:00 twice an hour apart, and the change marked.
        from datetime import datetime, timezone
        axis = self.js("return window.vekTimeline.axis();")
        self.assertEqual(axis["changes"], [{"t": self.CHANGE, "offset": 3600000}])
        labels = {}
        for tick in axis["ticks"]:
            local, _ = self.berlin(datetime.fromtimestamp(tick["t"] / 1000, timezone.utc))
            self.assertEqual(tick["label"], local.strftime("%H:%M"), tick)
            self.assertEqual((local.minute * 60000 + local.second * 1000) % min(axis["step"], 3600000), 0, tick)
            labels.setdefault(tick["label"], []).append(tick["t"])
        self.assertEqual([b - a for a, b in zip(labels["02:00"], labels["02:00"][1:])], [3600000])
        self.assertEqual(len(labels["03:00"]), 1)
        # The range in view: four hours and a margin of instants, though the
        # wall clock moves three.
        self.assertEqual(self.js("return document.getElementById('view-range').textContent;"),
                         "2026/10/25 00:55:12.000 \u2013 04:04:48.000 (4 h 9 min 36 s)")
        self.assertEqual(self.js("return document.getElementById('zone').textContent;"),
                         "Times are read in each server's zone and shown in Europe/Berlin, the zone the command ran "
                         "in, written YYYY/MM/DD hh:mm:ss.mmm; a time that Europe/Berlin shows twice (in the hour its "
                         "clocks are put back) is followed by its UTC offset (+hh:mm). RawTime is each server's own "
                         "clock, in its own zone.")

    def tooltip_of(self, message):
        mark = self.mark_of(message)
        self.hover(mark["x"], mark["y"])
        return mark, self.js("const t = document.getElementById('tooltip'); return t.hidden ? '' : t.innerText;")

    def test_tooltips_and_rows_of_the_two_occurrences(self):
        self.open("classic window")
        self.scroll_canvas_into_view()
        # node2 raised both at 02:30 of its own clock: 00:30Z and 01:30Z.
        for message, offset in (("at 2026-10-25T00:30Z", "+02:00"), ("at 2026-10-25T01:30Z", "+01:00")):
            with self.subTest(offset):
                full = [a["message"] for a in self.alerts() if a["server"] == "node2" and a["message"].endswith(message)]
                mark, tip = self.tooltip_of(full[0])
                self.assertEqual(tip.split("\n")[:5], [
                    "\u25C6\u00A0Warning \u00B7 node2", "Time", "2026/10/25 02:30:00.000 " + offset,
                    "Raw time", "2026/10/25 02:30:00.000"])
                self.click_at(mark["x"], mark["y"])
                cells = self.js("return [...document.getElementById('a' + arguments[0]).cells]"
                                ".map(td => td.textContent);", mark["index"])
                self.assertEqual(cells[1:3], ["2026/10/25 02:30:00.000 " + offset, "2026/10/25 02:30:00.000"])
                self.scroll_canvas_into_view()
                if offset == "+01:00":
                    self.js("window.scrollTo(0, 0);")
                    top = self.js("return window.vekTimeline.markPosition(arguments[0]);", mark["index"])
                    self.hover(top["x"], top["y"])
                    self.browser.driver.save_screenshot(os.path.join(ARTIFACTS, "html-repeated-hour.png"))

    def test_bars_of_counts_tell_the_two_hours_apart(self):
        """The week's lanes are too crowded for marks: a bar's tooltip names
        its span in Berlin's wall-clock times, with the offset exactly where
        Berlin shows that time twice."""
        from datetime import datetime, timedelta, timezone
        from zoneinfo import ZoneInfo
        lanes = self.open("classic")
        self.assertTrue(lanes[1]["asCounts"], lanes[1])
        self.scroll_canvas_into_view()
        box = self.js("return document.getElementById('canvas').getBoundingClientRect().toJSON();")
        y = box["top"] + 40 + 75 + 70  # the foot of node2's lane, where its bars stand
        seen = {"+02:00": 0, "+01:00": 0, "": 0}
        for k in range(60):
            self.hover(box["right"] - 12 - 3 * k, y)
            tip = self.js("const t = document.getElementById('tooltip'); return t.hidden ? '' : t.innerText;")
            if " alert" not in tip.split("\n")[0]:
                continue
            lines = tip.split("\n")
            for label in ("From", "To"):
                text = lines[lines.index(label) + 1]
                wall = datetime.strptime(text[:23], "%Y/%m/%d %H:%M:%S.%f")
                offset = text[24:]
                if offset:
                    sign = 1 if offset[0] == "+" else -1
                    instant = (wall - sign * timedelta(hours=int(offset[1:3]), minutes=int(offset[4:6]))
                               ).replace(tzinfo=timezone.utc)
                else:
                    instant = wall.replace(tzinfo=ZoneInfo("Europe/Berlin")).astimezone(timezone.utc)
                local, twice = self.berlin(instant)
                self.assertEqual(local.replace(tzinfo=None), wall, tip)
                self.assertEqual(bool(offset), twice, tip)
                if offset:
                    self.assertEqual(offset, local.isoformat()[-6:], tip)
                seen[offset] += 1
        self.assertTrue(all(seen.values()), seen)

    def test_iso_pages_write_every_time_with_its_offset(self):
        self.open("iso window")
        self.scroll_canvas_into_view()
        full = [a["message"] for a in self.alerts() if a["server"] == "node1" and a["message"].endswith("01:30Z")]
        _, tip = self.tooltip_of(full[0])
        self.assertEqual(tip.split("\n")[1:5], ["Time", "2026-10-25T02:30:00.000+01:00", "Raw time",
                                                "2026/10/25 01:30:00.000"])
        self.assertEqual(self.js("return document.getElementById('view-range').textContent;"),
                         "2026-10-25T00:55:12.000+02:00 \u2013 04:04:48.000+01:00 (4 h 9 min 36 s)")
        self.assertIn("in ISO 8601 with the UTC offset of each time",
                      self.js("return document.getElementById('zone').textContent;"))
        from selenium.webdriver.common.keys import Keys
        canvas = self.browser.driver.find_element("id", "canvas")
        self.js("document.querySelector('[data-act=reset]').focus();")
        from selenium.webdriver.common.action_chains import ActionChains
        ActionChains(self.browser.driver).send_keys(Keys.TAB).perform()
        canvas.send_keys(Keys.ARROW_RIGHT)
        live = self.js("return document.getElementById('mark-live').textContent;")
        self.assertRegex(live, r"^Information, node1, 2026-10-25T0\d:\d0:00\.000\+0[12]:00: Tick ")
        self.js("window.scrollTo(0, 0);")
        self.browser.driver.save_screenshot(os.path.join(ARTIFACTS, "html-repeated-hour-iso.png"))


class WithoutJavaScript(PageTest):
    """A reader with scripts off still gets the heading and the table."""

    javascript = False

    def test_the_table_stands_without_script(self):
        with vekpage.Install(["node1", "node2", "node3"]) as inst:
            inst.add_tsv(vekpage.demo_alerts())
            page = inst.page(*DEMO_ARGS)
            self.browser.open(page)
            d = self.browser.driver
            self.assertEqual(self.js("return typeof window.vekTimeline;"), "undefined")
            # The script did not run: the timeline stays hidden, the note shows.
            self.assertFalse(d.find_element("id", "timeline").is_displayed())
            self.assertIn("JavaScript is off", d.find_element("tag name", "main").text)
            rows = d.find_elements("css selector", "#alert-rows tr")
            self.assertEqual(len(rows), 312)
            self.assertTrue(rows[-1].is_displayed())
            self.assertEqual(rows[0].find_elements("tag name", "td")[5].text, "Periodic check 1 passed.")
            d.save_screenshot(os.path.join(ARTIFACTS, "html-timeline-nojs.png"))

    def test_a_long_page_shows_its_first_rows_and_says_so(self):
        with vekpage.Install(["node1", "node2"], max_records=5000) as inst:
            inst.generate(1500, ["node1", "node2"], "2026/02/01 00:00:00.000")
            page = inst.page("-m", "max")
            self.browser.open(page)
            d = self.browser.driver
            self.assertEqual(len(d.find_elements("css selector", "#alert-rows tr")), 1000)
            note = d.find_element("id", "fallback-note")
            self.assertTrue(note.is_displayed())
            self.assertIn("first 1000 of 1500 alerts", note.text)


if __name__ == "__main__":
    unittest.main()
