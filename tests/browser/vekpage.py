"""Support of the browser tests: pages made by the real vekalttrace in a
temporary installation, opened in Debian's headless Chromium.

The tests run as root (like the other end-to-end tests) on a machine without
network: Chromium gets a fresh profile in a temporary folder, no sandbox
(root) and none of its background connections. Every Chromium process and
temporary folder is gone when a Browser or Install context ends.
"""

import os
import shutil
import signal
import subprocess
import tempfile
import time

BUILD_DIR = os.environ.get("VEK_BUILD_DIR", "")
SOURCE_DIR = os.environ.get("VEK_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
CHROMIUM = os.environ.get("VEK_CHROMIUM", "/usr/bin/chromium")
CHROMEDRIVER = os.environ.get("VEK_CHROMEDRIVER", "/usr/bin/chromedriver")

CHROMIUM_FLAGS = [
    "--headless",
    "--no-sandbox",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--disable-dev-shm-usage",
]


def bin_path(name):
    return os.path.join(BUILD_DIR, "bin", name)


def missing_tools():
    """What the tests need and the machine lacks (scripts/setup.sh installs it)."""
    missing = [p for p in (CHROMIUM, CHROMEDRIVER) if not os.access(p, os.X_OK)]
    try:
        import selenium  # noqa: F401
    except ImportError:
        missing.append("python3-selenium")
    if not os.access(bin_path("vekalttrace"), os.X_OK):
        missing.append(bin_path("vekalttrace"))
    return missing


def tsv_field(text):
    return text.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n").replace("\r", "\\r")


class Install:
    """A temporary installation with a cluster configuration and an alert log."""

    def __init__(self, servers, max_records=None):
        self.root = tempfile.mkdtemp(prefix="vekbrowser.")
        for d in ("etc/policy", "log", "alert", "registry", "run"):
            os.makedirs(os.path.join(self.root, d))
        policy = os.path.join(SOURCE_DIR, "etc", "policy")
        for name in os.listdir(policy):
            shutil.copy(os.path.join(policy, name), os.path.join(self.root, "etc", "policy", name))
        extra = ""
        if max_records is not None:
            extra = ("  <webalert><main><alertlog><maxrecordcount>%d</maxrecordcount>"
                     "</alertlog></main></webalert>\n" % max_records)
        lines = ['<?xml version="1.0"?>', "<root>", extra.rstrip("\n")] if extra else ['<?xml version="1.0"?>', "<root>"]
        for i, name in enumerate(servers):
            lines.append('  <server name="%s"><priority>%d</priority></server>' % (name, i))
        lines.append("</root>")
        with open(os.path.join(self.root, "etc", "vek.conf"), "w") as f:
            f.write("\n".join(lines) + "\n")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        shutil.rmtree(self.root, ignore_errors=True)

    def env(self, tz="UTC"):
        env = dict(os.environ)
        env.update({"VEK_INSTALL_PATH": self.root, "TZ": tz, "LC_ALL": "C"})
        return env

    def path(self, rel):
        return os.path.join(self.root, rel)

    def add_tsv(self, text):
        """Adds alerts written as vekalert --file reads them."""
        path = self.path("alerts.tsv")
        with open(path, "w", encoding="utf-8", errors="surrogateescape") as f:
            f.write(text)
        subprocess.run([bin_path("vekalert"), "--file", path], env=self.env(), check=True,
                       stdout=subprocess.DEVNULL, timeout=300)

    def add_alerts(self, rows):
        """Adds (server, module, event id, type, time, message) rows."""
        self.add_tsv("".join("\t".join(tsv_field(str(v)) for v in row) + "\n" for row in rows))

    def generate(self, count, servers, start, step=1000, skew=0):
        subprocess.run([bin_path("vekalert"), "--generate", str(count), "--servers", ",".join(servers),
                        "--start", start, "--step", str(step), "--skew", str(skew)],
                       env=self.env(), check=True, stdout=subprocess.DEVNULL, timeout=600)

    def alttrace(self, *args, check=True, tz="UTC"):
        """Runs vekalttrace in the zone tz; returns the completed process."""
        r = subprocess.run([bin_path("vekalttrace"), *args], env=self.env(tz), capture_output=True, timeout=600)
        if check and r.returncode != 0:
            raise AssertionError("vekalttrace %s: exit %d\n%s" % (" ".join(args), r.returncode,
                                                                   r.stderr.decode(errors="replace")))
        return r

    def page(self, *args, name="alttrace.html", tz="UTC"):
        """Writes the html page with the given further options, run in the
        zone tz, to log/name; returns its path."""
        out = self.path("log/" + name)
        self.alttrace("--format", "html", "-o", out, *args, tz=tz)
        return out


def demo_alerts():
    """The demo cluster's alerts (scripts/demo-alerts.sh), as TSV text."""
    return subprocess.run(["bash", os.path.join(SOURCE_DIR, "scripts", "demo-alerts.sh")], check=True,
                          capture_output=True, text=True, timeout=60).stdout


def _children(pid):
    """Every descendant of pid, read from /proc."""
    found = []
    todo = [pid]
    while todo:
        p = todo.pop()
        try:
            for task in os.listdir("/proc/%d/task" % p):
                with open("/proc/%d/task/%s/children" % (p, task)) as f:
                    kids = [int(k) for k in f.read().split()]
                found.extend(kids)
                todo.extend(kids)
        except (FileNotFoundError, ProcessLookupError, PermissionError):
            continue
    return found


class Browser:
    """Headless Chromium driven by chromedriver, with a profile of its own.

    javascript=False opens pages as a reader with scripts turned off would.
    """

    def __init__(self, javascript=True, width=1280, height=900):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service

        self.profile = tempfile.mkdtemp(prefix="vekchromium.")
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for flag in CHROMIUM_FLAGS:
            options.add_argument(flag)
        options.add_argument("--user-data-dir=" + self.profile)
        options.add_argument("--window-size=%d,%d" % (width, height))
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        if not javascript:
            options.add_experimental_option("prefs", {"profile.managed_default_content_settings.javascript": 2})
        self.service = Service(executable_path=CHROMEDRIVER, log_path=os.devnull)
        self.driver = None
        try:
            self.driver = webdriver.Chrome(service=self.service, options=options)
        except Exception:
            self.close()
            raise
        self.driver.set_page_load_timeout(120)
        self.driver.set_script_timeout(60)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        driver_pid = None
        proc = getattr(self.service, "process", None)
        if proc is not None:
            driver_pid = proc.pid
        leftovers = _children(driver_pid) if driver_pid else []
        try:
            if self.driver is not None:
                self.driver.quit()
        except Exception:
            pass
        try:
            self.service.stop()
        except Exception:
            pass
        # Whatever outlived quit() is ended by its own pid, never by name.
        deadline = time.time() + 5
        for pid in leftovers + ([driver_pid] if driver_pid else []):
            while time.time() < deadline:
                try:
                    os.kill(pid, 0)
                except ProcessLookupError:
                    break
                time.sleep(0.05)
            else:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        shutil.rmtree(self.profile, ignore_errors=True)

    def open(self, path):
        self.driver.get("file://" + path)

    def wait_state(self, wanted, timeout=60):
        """Waits until the timeline section's data-state is wanted: "drawn"
        once its first frame is out, "empty" when there was nothing to draw."""
        end = time.time() + timeout
        while time.time() < end:
            state = self.driver.execute_script(
                "const s = document.getElementById('timeline'); return s && s.getAttribute('data-state');")
            if state == wanted:
                return
            time.sleep(0.05)
        raise AssertionError("the timeline did not become %s within %d s" % (wanted, timeout))

    def wait_drawn(self, timeout=60):
        """Waits until the timeline's first frame is out; returns the hooks' lanes."""
        self.wait_state("drawn", timeout)
        return self.driver.execute_script("return window.vekTimeline.lanes();")

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def console(self):
        """The browser's console lines since the last call."""
        return self.driver.get_log("browser")
