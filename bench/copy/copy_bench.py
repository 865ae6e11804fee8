#!/usr/bin/env python3
"""The copy of a finished download into its save path, against `curl -o` to the same disk.

nginx serves a file of SIZE bytes on loopback; a small stand-in of Debrid-Link's public API v2
(in this script) hands the server a link whose download address is that file. Each round times
`curl -o` into the save path's folder, the same followed by an fdatasync of the file, then the
server's copy of the same file (from the first byte on disk to the complete file under its
name), turn about. During each copy the server's resident memory is sampled, against its memory
when idle just before. Then a copy is killed with SIGKILL once half the file is on disk, the
server started again, and the bytes nginx sends for that file in all are counted: what is
fetched twice is what goes past SIZE. Twice: from nginx as it is, and from a port of it whose
send buffer is held small, where what it counts is what reached the copy's socket.

Not a test: it prints the figures and passes or fails nothing.
  bench/copy/copy_bench.py VARNETTO_BINARY [size in MiB (2048)] [rounds (3)]
"""
import http.server
import json
import os
import shutil
import signal
import socketserver
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

BINARY = os.path.abspath(sys.argv[1])
SIZE = int(sys.argv[2] if len(sys.argv) > 2 else 2048) * 1024 * 1024
ROUNDS = int(sys.argv[3] if len(sys.argv) > 3 else 3)
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PORT = int(os.environ.get("BENCH_PORT", "4790"))
NGINX_PORT, SERVICE_PORT = PORT + 1, PORT + 2
# The same files from a server whose send buffer is held small: what it counts as sent is then
# what reached the copy's socket, not also what sat in its own kernel's queue.
SMALL_QUEUE_PORT = PORT + 3


class Service(http.server.BaseHTTPRequestHandler):
    """Debrid-Link's v2 API as the copy needs it: device code, token, add, list, infos."""

    links = []  # [id, name]
    small_queue = set()  # names served from SMALL_QUEUE_PORT
    lock = threading.Lock()

    def log_message(self, *args):
        pass

    def answer(self, value, status=200):
        body = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def wrapped(self, value, **extra):
        self.answer({"success": True, "value": value, **extra})

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n).decode() if n else ""

    def link_json(self, link):
        return {"id": link[0], "name": link[1], "url": "https://host.example/" + link[1],
                "downloadUrl": "http://127.0.0.1:%d/%s" % (
                    SMALL_QUEUE_PORT if link[1] in Service.small_queue else NGINX_PORT, link[1]),
                "size": SIZE,
                "expired": False, "created": 1749738381}

    def do_POST(self):
        body = self.read_body()
        if self.path == "/api/oauth/device/code":
            return self.answer({"device_code": "d", "user_code": "BENCH", "expires_in": 900,
                                "interval": 1, "verification_url": "http://127.0.0.1/device"})
        if self.path == "/api/oauth/token":
            return self.answer({"access_token": "a", "refresh_token": "r", "expires_in": 86400})
        if self.path == "/api/v2/downloader/add":
            name = json.loads(body)["url"].rsplit("/", 1)[-1]
            with Service.lock:
                link = ["link-%d" % (len(Service.links) + 1), name]
                Service.links.append(link)
            return self.wrapped(self.link_json(link))
        self.answer({"success": False, "error": "notFound"}, 404)

    def do_GET(self):
        if self.path.startswith("/api/v2/downloader/list"):
            with Service.lock:
                listed = [self.link_json(l) for l in Service.links]
            return self.wrapped(listed, pagination={"page": 0, "pages": 1, "next": -1})
        if self.path == "/api/v2/account/infos":
            return self.wrapped({"username": "bench", "accountType": 1, "premiumLeft": 86400})
        if self.path.startswith("/3/search/movie"):
            return self.answer({"page": 1, "results": [], "total_pages": 1, "total_results": 0})
        self.answer({"success": False, "error": "notFound"}, 404)


class Server:
    def __init__(self, work):
        self.work = work
        self.env = dict(os.environ, VARNETTO_LISTEN="127.0.0.1:%d" % PORT,
                        VARNETTO_SECRET_KEY="bench-key",
                        VARNETTO_DEBRIDLINK_SITE_URL="http://127.0.0.1:%d" % SERVICE_PORT,
                        VARNETTO_DEBRIDLINK_API_URL="http://127.0.0.1:%d/api/v2/" % SERVICE_PORT,
                        VARNETTO_TMDB_URL="http://127.0.0.1:%d" % SERVICE_PORT)
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen([BINARY], cwd=self.work, env=self.env,
                                     stdout=open(os.path.join(self.work, "out.log"), "ab"),
                                     stderr=open(os.path.join(self.work, "err.log"), "ab"))
        for _ in range(200):
            try:
                urllib.request.urlopen("http://127.0.0.1:%d/healthz" % PORT, timeout=1)
                return
            except OSError:
                time.sleep(0.05)
        raise SystemExit("the server did not start")

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()

    def stop(self):
        self.proc.terminate()
        self.proc.wait()

    def rss_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0


def request(method, path, form=None, cookie=None):
    data = urllib.parse.urlencode(form).encode() if form is not None else None
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (PORT, path), data=data, method=method)
    if data is not None:
        req.add_header("Content-Type", "application/x-www-form-urlencoded")
    if cookie:
        req.add_header("Cookie", cookie)
    return urllib.request.urlopen(req, timeout=30)


def login():
    req = urllib.request.Request("http://127.0.0.1:%d/api/login" % PORT, method="POST",
                                 data=json.dumps({"email": "bench@example.com",
                                                  "password": "bench-password"}).encode())
    req.add_header("Content-Type", "application/json")
    answer = urllib.request.urlopen(req, timeout=30)
    return answer.headers["Set-Cookie"].split(";", 1)[0]


def wait_for(pred, within, every=0.002):
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        value = pred()
        if value:
            return value
        time.sleep(every)
    raise SystemExit("timed out")


def nginx_requests(log, name):
    """(body bytes sent, Range asked) of each request nginx answered for `name`, in order."""
    found = []
    with open(log) as lines:
        for line in lines:
            path, sent, asked = line.split(None, 2)
            if path == "/" + name:
                found.append((int(sent), asked.strip().strip('"')))
    return found


def timed_copy(server, cookie, folder, name):
    """Adds and starts a link to `name`; gives the seconds from its first byte on disk to the
    complete file, and the most memory the server held meanwhile."""
    part, final = os.path.join(folder, name + ".part"), os.path.join(folder, name)
    request("POST", "/api/download/add",
            {"link": "https://host.example/" + name, "path_id": "1", "start": "1"}, cookie)
    wait_for(lambda: os.path.exists(part) and os.path.getsize(part) > 0, 30, 0.0005)
    began = time.monotonic()
    peak = 0
    while not os.path.exists(final):
        peak = max(peak, server.rss_kib())
        time.sleep(0.002)
    return time.monotonic() - began, peak


def curl_copy(folder, name, synced):
    """Seconds `curl -o` takes to write the file into `folder` (with `synced`, and to flush it to
    the disk after, as the server's copy does before its rename)."""
    anchor_file = os.path.join(folder, "anchor.bin")
    began = time.monotonic()
    subprocess.run(["curl", "-s", "-o", anchor_file, "http://127.0.0.1:%d/%s" % (NGINX_PORT, name)],
                   check=True)
    if synced:
        fd = os.open(anchor_file, os.O_RDONLY)
        os.fdatasync(fd)
        os.close(fd)
    seconds = time.monotonic() - began
    os.remove(anchor_file)
    return seconds


def killed_at_half(server, cookie, folder, access, name, server_kind):
    """A copy killed with SIGKILL once half the file is on disk; the next start takes the part up.
    Prints what nginx sent for the file in all, request by request."""
    part = os.path.join(folder, name + ".part")
    request("POST", "/api/download/add",
            {"link": "https://host.example/" + name, "path_id": "1", "start": "1"}, cookie)
    wait_for(lambda: os.path.exists(part) and os.path.getsize(part) >= SIZE // 2, 60, 0.0005)
    server.kill()
    on_disk = os.path.getsize(part)
    server.start()
    wait_for(lambda: os.path.exists(os.path.join(folder, name)), 120, 0.01)
    time.sleep(0.5)
    asked = nginx_requests(access, name)
    sent = sum(n for n, _ in asked)
    print("killed at %d of %d bytes on disk (%s): nginx sent %d bytes in all for the file, "
          "%d fetched twice (%.3f MiB); requests (bytes, Range): %s"
          % (on_disk, SIZE, server_kind, sent, sent - SIZE, (sent - SIZE) / (1024 * 1024),
             asked))
    whole = os.path.getsize(os.path.join(folder, name)) == SIZE
    print("the resumed file is whole:", "yes" if whole else "NO")
    os.remove(os.path.join(folder, name))


def main():
    work = tempfile.mkdtemp(dir=os.environ.get("BENCH_DIR", REPO))
    nginx = None
    server = Server(work)
    socketserver.ThreadingTCPServer.allow_reuse_address = True
    service = socketserver.ThreadingTCPServer(("127.0.0.1", SERVICE_PORT), Service)
    threading.Thread(target=service.serve_forever, daemon=True).start()
    try:
        shutil.copytree(os.path.join(REPO, "templates"), os.path.join(work, "templates"))
        files = os.path.join(work, "files")
        os.makedirs(files)
        names = ["Bench.Film.%d.2020.mkv" % i for i in range(ROUNDS + 2)]
        Service.small_queue.add(names[ROUNDS + 1])
        with open(os.path.join(files, names[0]), "wb") as out:
            chunk = os.urandom(16 * 1024 * 1024)
            for _ in range(SIZE // len(chunk)):
                out.write(chunk)
        for name in names[1:]:
            os.link(os.path.join(files, names[0]), os.path.join(files, name))
        os.chmod(work, 0o755)
        os.chmod(files, 0o755)
        for name in names:
            os.chmod(os.path.join(files, name), 0o644)
        os.makedirs(os.path.join(work, "nginx", "logs"))
        with open(os.path.join(work, "nginx", "nginx.conf"), "w") as conf:
            conf.write("""worker_processes 1; error_log logs/error.log; pid logs/nginx.pid;
events { worker_connections 64; }
http { log_format bytes '$uri $body_bytes_sent "$http_range"';
  access_log logs/access.log bytes; sendfile on;
  server { listen 127.0.0.1:%d; location / { root %s; } }
  server { listen 127.0.0.1:%d sndbuf=64k; location / { root %s; } } }
""" % (NGINX_PORT, files, SMALL_QUEUE_PORT, files))
        subprocess.run(["nginx", "-p", os.path.join(work, "nginx"), "-c", "nginx.conf"],
                       check=True)
        nginx = True
        access = os.path.join(work, "nginx", "logs", "access.log")

        subprocess.run([BINARY, "create-user", "--email", "bench@example.com", "--password",
                        "bench-password", "--username", "bench"], cwd=work, check=True,
                       stdout=subprocess.DEVNULL)
        server.start()
        cookie = login()
        request("POST", "/roroderevoer/settings", {"username": ""}, cookie)
        wait_for(lambda: b"true" in request("GET", "/roroderevoer/poll-status", None,
                                            cookie).read(), 30, 0.1)
        folder = os.path.join(work, "upload", "Film")
        # Warm the page cache with the file, so that every round reads it from memory.
        subprocess.run(["cat", os.path.join(files, names[0])], stdout=subprocess.DEVNULL)

        ours, anchor, synced, rss = [], [], [], []
        for i in range(ROUNDS):
            anchor.append(curl_copy(folder, names[i], False))
            synced.append(curl_copy(folder, names[i], True))
            time.sleep(1)
            idle = server.rss_kib()
            seconds, peak = timed_copy(server, cookie, folder, names[i])
            ours.append(seconds)
            rss.append((idle, peak))
            os.remove(os.path.join(folder, names[i]))
            time.sleep(2)  # the import and the job's last save
        mib = SIZE / (1024 * 1024)
        for i in range(ROUNDS):
            print("round %d: curl -o %.0f MiB/s, curl -o then fdatasync %.0f MiB/s, copy %.0f MiB/s "
                  "(ratio %.2f, %.2f against the synced one); RSS idle %d KiB, peak %d KiB "
                  "(+%.1f MiB)" % (i + 1, mib / anchor[i], mib / synced[i], mib / ours[i],
                                   anchor[i] / ours[i], synced[i] / ours[i], rss[i][0],
                                   rss[i][1], (rss[i][1] - rss[i][0]) / 1024))
        if ROUNDS:
            ratios = sorted(a / o for a, o in zip(anchor, ours))
            synced_ratios = sorted(a / o for a, o in zip(synced, ours))
            print("median: curl -o %.0f MiB/s, synced %.0f MiB/s, copy %.0f MiB/s; ratio %.2f "
                  "(%.2f-%.2f), against the synced one %.2f (%.2f-%.2f); RSS growth at most "
                  "%.1f MiB" % (mib / statistics.median(anchor), mib / statistics.median(synced),
                                mib / statistics.median(ours), statistics.median(ratios),
                                ratios[0], ratios[-1], statistics.median(synced_ratios),
                                synced_ratios[0], synced_ratios[-1],
                                max(p - i for i, p in rss) / 1024))

        for name, server_kind in ((names[ROUNDS], "nginx's own send buffer"),
                                  (names[ROUNDS + 1], "nginx's send buffer held at 64 KiB")):
            killed_at_half(server, cookie, folder, access, name, server_kind)
        server.stop()
    finally:
        if server.proc and server.proc.poll() is None:
            server.kill()
        if nginx:
            subprocess.run(["nginx", "-p", os.path.join(work, "nginx"), "-c", "nginx.conf",
                            "-s", "stop"])
        service.shutdown()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
