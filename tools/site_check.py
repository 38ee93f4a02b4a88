#!/usr/bin/env python3
"""Renders pages of the built reference site in headless Chromium and checks them.

    python3 tools/site_check.py SITE_DIR OUT_DIR PAGE...

Each PAGE (a path inside SITE_DIR) is loaded from file:// in one browser,
driven over the DevTools protocol on a pipe (--remote-debugging-pipe), so
nothing beyond Python's standard library and Chromium is needed.  A page
fails when it does not load or render (no main content), when it logs a
console error or throws, when a request fails (a missing script, style or
image; a request to another host, which the site must never make), when an
image did not load, or when one of its links into the site points at a file
or an anchor that does not exist.  A screenshot of each page is saved to
OUT_DIR.  The last line printed is "N passed, N failed".
"""

import base64
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse

PAGE_TIMEOUT = 20.0  # seconds for one page to load


class Browser:
    def __init__(self, binary):
        self.profile = tempfile.mkdtemp(prefix="qel-site-check-")
        # fds 3 and 4 of the child: the protocol's input and output.
        to_child_r, self.to_child = os.pipe()
        self.from_child, from_child_w = os.pipe()
        args = [
            binary, "--headless=new", "--remote-debugging-pipe",
            "--no-first-run", "--no-default-browser-check", "--disable-gpu",
            "--disable-extensions", "--disable-background-networking",
            "--disable-dev-shm-usage",
            "--disable-component-update", "--disable-sync",
            "--allow-file-access-from-files", "--hide-scrollbars",
            "--user-data-dir=" + self.profile, "about:blank",
        ]
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")

        def fds():
            os.dup2(to_child_r, 3)
            os.dup2(from_child_w, 4)

        self.proc = subprocess.Popen(
            args, pass_fds=(3, 4), preexec_fn=fds,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_child_r)
        os.close(from_child_w)
        self.buf = b""
        self.next_id = 0
        self.events = []

    def send(self, method, params=None, session=None):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        os.write(self.to_child, json.dumps(msg).encode() + b"\0")
        return self.next_id

    def read(self, timeout):
        """One message, or None after timeout seconds."""
        deadline = time.monotonic() + timeout
        while b"\0" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.from_child], [], [], left)
            if not ready:
                return None
            chunk = os.read(self.from_child, 1 << 20)
            if not chunk:
                raise RuntimeError("the browser closed its protocol pipe")
            self.buf += chunk
        raw, self.buf = self.buf.split(b"\0", 1)
        return json.loads(raw)

    def call(self, method, params=None, session=None, timeout=PAGE_TIMEOUT):
        want = self.send(method, params, session)
        deadline = time.monotonic() + timeout
        while True:
            msg = self.read(max(0.0, deadline - time.monotonic()))
            if msg is None:
                raise TimeoutError(method + " got no answer")
            if msg.get("id") == want:
                if "error" in msg:
                    raise RuntimeError("%s: %s" % (method, msg["error"]))
                return msg.get("result", {})
            if "method" in msg:
                self.events.append(msg)

    def wait_event(self, name, session, timeout):
        deadline = time.monotonic() + timeout
        for i, ev in enumerate(self.events):
            if ev.get("method") == name and ev.get("sessionId") == session:
                del self.events[i]
                return ev
        while True:
            msg = self.read(max(0.0, deadline - time.monotonic()))
            if msg is None:
                return None
            if "method" in msg:
                if msg["method"] == name and msg.get("sessionId") == session:
                    return msg
                self.events.append(msg)

    def drain(self, seconds):
        deadline = time.monotonic() + seconds
        while True:
            msg = self.read(max(0.0, deadline - time.monotonic()))
            if msg is None:
                return
            if "method" in msg:
                self.events.append(msg)

    def close(self):
        try:
            self.send("Browser.close")
            self.proc.wait(timeout=10)
        except Exception:
            self.proc.kill()
            self.proc.wait()
        os.close(self.to_child)
        os.close(self.from_child)
        shutil.rmtree(self.profile, ignore_errors=True)


# What the page reports about itself once loaded.
PROBE = r"""
(() => {
  const main = document.querySelector("main");
  const text = main ? main.innerText.trim() : "";
  const images = Array.from(document.images)
    .filter(i => !i.complete || i.naturalWidth === 0)
    .map(i => i.getAttribute("src") || "(no src)");
  const links = Array.from(document.querySelectorAll("a[href]"))
    .map(a => a.href);
  return JSON.stringify({title: document.title, main: text.length,
                         images: images, links: links});
})()
"""


def file_url(path):
    return "file://" + urllib.parse.quote(os.path.abspath(path))


def url_to_path(url):
    return urllib.parse.unquote(urllib.parse.urlparse(url).path)


def anchor_exists(path, fragment, cache):
    if not fragment:
        return True
    if path not in cache:
        with open(path, encoding="utf-8", errors="replace") as f:
            cache[path] = f.read()
    html = cache[path]
    frag = urllib.parse.unquote(fragment)
    return ('id="%s"' % frag) in html or ("name=\"%s\"" % frag) in html


def check_page(browser, session, site, page, out_dir, html_cache):
    problems = []
    path = os.path.join(site, page)
    if not os.path.isfile(path):
        return ["the page does not exist"]
    browser.events = []
    browser.call("Page.navigate", {"url": file_url(path)}, session)
    if browser.wait_event("Page.loadEventFired", session, PAGE_TIMEOUT) is None:
        problems.append("did not finish loading within %d s" % PAGE_TIMEOUT)
    browser.drain(0.3)  # scripts that run after load

    probe = browser.call("Runtime.evaluate",
                         {"expression": PROBE, "returnByValue": True}, session)
    value = json.loads(probe.get("result", {}).get("value", "{}"))
    if value.get("main", 0) < 100:
        problems.append("did not render: main content has %d characters"
                        % value.get("main", 0))
    for src in value.get("images", []):
        problems.append("image did not load: %s" % src)

    for ev in browser.events:
        if ev.get("sessionId") != session:
            continue
        m, p = ev["method"], ev.get("params", {})
        if m == "Runtime.exceptionThrown":
            d = p.get("exceptionDetails", {})
            desc = d.get("exception", {}).get("description") or d.get("text")
            problems.append("script error: %s" % (desc or "").splitlines()[0])
        elif m == "Runtime.consoleAPICalled" and p.get("type") in ("error", "assert"):
            args = " ".join(str(a.get("value", a.get("description", "")))
                            for a in p.get("args", []))
            problems.append("console error: %s" % args[:200])
        elif m == "Log.entryAdded" and p.get("entry", {}).get("level") == "error":
            e = p["entry"]
            problems.append("console error: %s %s" % (e.get("text", ""),
                                                      e.get("url", "")))
        elif m == "Network.loadingFailed" and not p.get("canceled"):
            problems.append("request failed: %s" % p.get("errorText", ""))
        elif m == "Network.requestWillBeSent":
            url = p.get("request", {}).get("url", "")
            if not (url.startswith("file:") or url.startswith("data:")
                    or url.startswith("about:")):
                problems.append("request to another host: %s" % url)

    root = os.path.abspath(site)
    for link in value.get("links", []):
        u = urllib.parse.urlparse(link)
        if u.scheme != "file":
            continue
        target = url_to_path(link)
        if not os.path.abspath(target).startswith(root):
            problems.append("link leaves the site: %s" % link)
            continue
        if os.path.isdir(target):
            target = os.path.join(target, "index.html")
        if not os.path.exists(target):
            problems.append("broken link: %s" % os.path.relpath(target, root))
        elif target.endswith(".html") and not anchor_exists(target, u.fragment, html_cache):
            problems.append("broken anchor: %s#%s" % (os.path.relpath(target, root),
                                                      u.fragment))

    shot = browser.call("Page.captureScreenshot", {"format": "png"}, session)
    name = page.replace("/", "_").replace(".html", ".png")
    with open(os.path.join(out_dir, name), "wb") as f:
        f.write(base64.b64decode(shot["data"]))
    # One report per distinct problem.
    return list(dict.fromkeys(problems))


def main():
    if len(sys.argv) < 4:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    site, out_dir, pages = sys.argv[1], sys.argv[2], sys.argv[3:]
    os.makedirs(out_dir, exist_ok=True)
    binary = os.environ.get("QEL_CHROMIUM") or shutil.which("chromium") \
        or shutil.which("chromium-browser") or shutil.which("google-chrome")
    if not binary:
        print("site-check: no Chromium found")
        print("0 passed, 1 failed")
        return 1
    browser = Browser(binary)
    passed = failed = 0
    try:
        try:
            target = browser.call("Target.createTarget", {"url": "about:blank"})
        except Exception as e:
            print("site-check: the browser did not start: %s" % e)
            print("0 passed, 1 failed")
            return 1
        session = browser.call("Target.attachToTarget",
                               {"targetId": target["targetId"],
                                "flatten": True})["sessionId"]
        for domain in ("Page", "Runtime", "Log", "Network"):
            browser.call(domain + ".enable", {}, session)
        browser.call("Emulation.setDeviceMetricsOverride",
                     {"width": 1280, "height": 900, "deviceScaleFactor": 1,
                      "mobile": False}, session)
        cache = {}
        for page in pages:
            try:
                problems = check_page(browser, session, site, page, out_dir, cache)
            except Exception as e:  # a page that breaks the driver fails alone
                problems = ["could not be checked: %s" % e]
            if problems:
                failed += 1
                print("FAIL %s" % page)
                for p in problems:
                    print("     %s" % p)
            else:
                passed += 1
                print("ok   %s" % page)
    finally:
        browser.close()
    print("screenshots in %s" % out_dir)
    print("%d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
