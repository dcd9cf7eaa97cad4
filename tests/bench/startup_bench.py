#!/usr/bin/env python3
"""Cold start of velok-app against two bare Qt WebEngine windows, alternated in one run.

The bare reference loads a 60-byte page in a memory profile; the front-end reference loads the
program's own embedded front-end (the same index page and modules) in a profile on disk. Measures,
from the spawn of the process, the time until the UI page has loaded and until the main window is
shown, and until the window's first frame with content is drawn (the program's interface, the
reference's page), each start in a fresh data folder. Usage: startup_bench.py BUILD_DIR [RUNS
[OTHER_VELOK_APP]]; with OTHER_VELOK_APP (another build's program, such as main's copied aside)
that one is alternated with the others too and compared with the same references, for a before
and after in one run.

Then the first tab of a user past the welcome screen: the two programs alone (velok-app and OTHER_VELOK_APP when given), alternated,
each with its web views open to the debugging protocol, from the spawn to the first tab's
document start and to its first contentful paint, as the page itself times them (what the user
waits for once the window is there). The references have no tab.

A program that never prints one of the marks is stopped at the time limit however much else it
prints, and the mark counts as missing.
"""
import base64
import json
import os
import queue
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

TIME_LIMIT = 30.0


def start(cmd, env):
    """The process, and a queue of its standard error's lines stamped as they arrive."""
    proc = subprocess.Popen(cmd, env=env, stderr=subprocess.PIPE, stdout=subprocess.DEVNULL,
                            text=True)
    lines = queue.Queue()

    def read():
        for line in proc.stderr:
            lines.put((time.monotonic(), line))
        lines.put((time.monotonic(), None))

    threading.Thread(target=read, daemon=True).start()
    return proc, lines


def stop(proc):
    proc.kill()
    proc.wait()


def run_once(cmd, env, marks, timeout=TIME_LIMIT):
    start_at = time.monotonic()
    proc, lines = start(cmd, env)
    seen = {}
    try:
        while len(seen) < len(marks):
            left = timeout - (time.monotonic() - start_at)
            if left <= 0:
                break
            try:
                at, line = lines.get(timeout=left)
            except queue.Empty:
                break
            if line is None:
                break
            for name, text in marks.items():
                if name not in seen and text in line:
                    seen[name] = at - start_at
    finally:
        stop(proc)
    return seen


class WebSocket:
    """Just enough of a WebSocket client for the debugging protocol's text messages."""

    def __init__(self, url, timeout):
        rest = url[len("ws://"):]
        hostport, path = rest.split("/", 1)
        host, port = hostport.split(":")
        self.sock = socket.create_connection((host, int(port)), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET /{path} HTTP/1.1\r\nHost: {hostport}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise OSError("the debugging endpoint closed the handshake")
            head += chunk
        if b" 101 " not in head.split(b"\r\n", 1)[0]:
            raise OSError("the debugging endpoint refused: " + head.split(b"\r\n", 1)[0].decode())
        self.buffer = head.split(b"\r\n\r\n", 1)[1]

    def send(self, text):
        data = text.encode()
        mask = os.urandom(4)
        n = len(data)
        header = bytes([0x81])
        if n < 126:
            header += bytes([0x80 | n])
        elif n < 65536:
            header += bytes([0x80 | 126]) + n.to_bytes(2, "big")
        else:
            header += bytes([0x80 | 127]) + n.to_bytes(8, "big")
        self.sock.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def _take(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise OSError("the debugging endpoint closed")
            self.buffer += chunk
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def receive(self):
        message = b""
        while True:
            b0, b1 = self._take(2)
            n = b1 & 0x7F
            if n == 126:
                n = int.from_bytes(self._take(2), "big")
            elif n == 127:
                n = int.from_bytes(self._take(8), "big")
            payload = self._take(n)
            opcode = b0 & 0x0F
            if opcode in (0x1, 0x0):
                message += payload
                if b0 & 0x80:
                    return message.decode()
            elif opcode == 0x8:
                raise OSError("the debugging endpoint closed")

    def close(self):
        self.sock.close()


# Resolves, in the page, with the epoch times of its document's start and of its first
# contentful paint once there is one.
FIRST_PAINT = """new Promise((done) => { const look = () => {
  const e = document.URL !== 'about:blank'
    && performance.getEntriesByName('first-contentful-paint')[0];
  if (e) done([performance.timeOrigin, performance.timeOrigin + e.startTime]);
  else setTimeout(look, 10); }; look(); })"""


def first_tab_times(cmd, env, port, timeout=TIME_LIMIT):
    """Seconds from the spawn to the first tab's document start and first contentful paint."""
    spawned = time.time()
    start_at = time.monotonic()
    proc, _ = start(cmd, env)
    try:
        while time.monotonic() - start_at < timeout:
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=1) as r:
                    targets = json.load(r)
            except OSError:
                targets = []
            tabs = [t for t in targets if t.get("type") == "page"
                    and not t.get("url", "").startswith("velok://app/index.html")
                    and t.get("url", "") not in ("", "about:blank")
                    and "webSocketDebuggerUrl" in t]
            if not tabs:
                time.sleep(0.01)
                continue
            left = max(1.0, timeout - (time.monotonic() - start_at))
            ws = WebSocket(tabs[0]["webSocketDebuggerUrl"], left)
            try:
                ws.send(json.dumps({"id": 1, "method": "Runtime.evaluate", "params": {
                    "expression": FIRST_PAINT, "awaitPromise": True, "returnByValue": True}}))
                while True:
                    answer = json.loads(ws.receive())
                    if answer.get("id") == 1:
                        break
            finally:
                ws.close()
            # Asked of the tab's empty document before its page came, the answer is an error
            # (its context went with it): asked again.
            value = answer.get("result", {}).get("result", {}).get("value")
            if value:
                return value[0] / 1000.0 - spawned, value[1] / 1000.0 - spawned
        return None
    except OSError:
        return None
    finally:
        stop(proc)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


PROGRAMS = {
    # name: (executable below the build folder, arguments)
    "velok-app": ("velok-app", []),
    "bare": ("tests/bench_startup_reference", []),
    "frontend": ("tests/bench_startup_reference", ["--frontend"]),
}


def environment(root):
    return dict(os.environ, QT_QPA_PLATFORM="offscreen", QTWEBENGINE_DISABLE_SANDBOX="1",
                ZARN_USER_DATA=f"{root}/data", XDG_CONFIG_HOME=f"{root}/config",
                XDG_DATA_HOME=f"{root}/local", TMPDIR=root, QT_LOGGING_RULES="velok.*.info=true")


def spread(samples):
    return f"{min(samples):.3f}-{max(samples):.3f} s"


def main():
    build = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 9
    programs = dict(PROGRAMS)
    if len(sys.argv) > 3:
        programs["other velok-app"] = (os.path.abspath(sys.argv[3]), [])
    marks = {"loaded": "ui loaded", "shown": "main window shown", "drawn": "ui first frame with content"}
    names = list(programs)
    results = {name: {k: [] for k in marks} for name in names}
    load_at_start = os.getloadavg()[0]
    for i in range(runs):
        # Each run starts the three in another order, so load that comes and goes is shared.
        order = names[i % len(names):] + names[:i % len(names)]
        for name in order:
            with tempfile.TemporaryDirectory() as root:
                exe, args = programs[name]
                seen = run_once([os.path.join(build, exe), *args], environment(root), marks)
                for k in marks:
                    if k in seen:
                        results[name][k].append(seen[k])
    print(f"{runs} runs each, load average {load_at_start:.1f} at the start, "
          f"{os.getloadavg()[0]:.1f} at the end")
    for k in marks:
        medians = {}
        for name in names:
            samples = results[name][k]
            if not samples:
                print(f"{k}: missing samples for {name}")
                break
            medians[name] = statistics.median(samples)
        else:
            for app_name in (n for n in names if n.endswith("velok-app")):
                app = medians[app_name]
                print(f"{k}: {app_name} {app:.3f} s, bare reference {medians['bare']:.3f} s "
                      f"(ratio {app / medians['bare']:.2f}), front-end reference "
                      f"{medians['frontend']:.3f} s (ratio {app / medians['frontend']:.2f})")
            print(f"{k} spread: " + ", ".join(f"{n} {spread(results[n][k])}" for n in names))

    apps = [n for n in names if n.endswith("velok-app")]
    tabs = {name: {"document": [], "painted": []} for name in apps}
    load_at_start = os.getloadavg()[0]
    for i in range(runs):
        order = apps[i % len(apps):] + apps[:i % len(apps)]
        for name in order:
            with tempfile.TemporaryDirectory() as root:
                # A user past the welcome screen, which covers the first tab on a first start.
                os.makedirs(f"{root}/data/settings")
                with open(f"{root}/data/settings/settings.json", "w") as f:
                    f.write('{"welcomeDone": true}')
                port = free_port()
                env = dict(environment(root), QTWEBENGINE_REMOTE_DEBUGGING=f"127.0.0.1:{port}")
                exe, args = programs[name]
                times = first_tab_times([os.path.join(build, exe), *args], env, port)
                if times:
                    tabs[name]["document"].append(times[0])
                    tabs[name]["painted"].append(times[1])
    print(f"first tab: {runs} runs each, load average {load_at_start:.1f} at the start, "
          f"{os.getloadavg()[0]:.1f} at the end")
    for k, what in (("document", "document start"), ("painted", "first contentful paint")):
        line = []
        for name in apps:
            samples = tabs[name][k]
            if not samples:
                line.append(f"{name} missing")
                continue
            line.append(f"{name} {statistics.median(samples):.3f} s ({spread(samples)}, "
                        f"{len(samples)} of {runs})")
        ratio = ""
        if len(apps) == 2 and all(tabs[n][k] for n in apps):
            ratio = (f", ratio {statistics.median(tabs[apps[0]][k]) / statistics.median(tabs[apps[1]][k]):.2f}"
                     f" ({apps[0]} / {apps[1]})")
        print(f"first tab's {what}: " + ", ".join(line) + ratio)


if __name__ == "__main__":
    main()
