"""The bytes through one forwarding: portfwd's own relay against the system's
socat, HAProxy (tcp mode) and nginx stream, and a direct connection.

Imported by bench/run.  Every figure is taken RUNS times with the variants
interleaved (direct, socat, HAProxy, nginx, portfwd-relay in turn), and
reported as min / median / max.  The far ends are small servers of our own
(bench_net) or nginx, all on 127.0.0.1, so they are not the bottleneck:

  connections/s   ab without keep-alive against nginx's "return 200", for
                  3 s per point, 1 to 256 concurrent clients; failed
                  requests, requests of 0.9 s or more (from ab's per-request
                  times) and p99
  CPU             of the relay's processes (live ones and the reaped ones'
                  cumulative times), per connection and per GB moved
  iperf3          1 and 4 streams, 3 s each
  held            1,000 connections opened at once through an echo: the time
                  until every one has echoed a byte, then the processes and
                  RSS of the relay while they are held
  UDP             round trips/s from 1 and from 50 peers starting together,
                  with loss and replies that reached the wrong peer
  half-close      a client that half-closes its request; the answer comes 1 s
                  later: delivered or not

Every process started here is ended by its PID.
"""
import os
import signal
import socket
import statistics
import subprocess
import tempfile
import threading
import time

HTTP_BACKEND = 18300
ECHO_BACKEND = 18301
IPERF_BACKEND = 18302
UDP_BACKEND = 18303
HALF_BACKEND = 18304
FRONT_BASE = 18400  # per variant: +0 http, +1 echo, +2 iperf, +3 udp, +4 half-close
CONCURRENCY = [1, 2, 4, 8, 16, 32, 64, 128, 256]
VARIANTS = ["direct", "socat", "haproxy", "nginx", "portfwd-relay"]
TCP_VARIANTS = ["direct", "socat", "haproxy", "nginx", "portfwd-relay"]
UDP_VARIANTS = ["direct", "socat", "nginx", "portfwd-relay"]


class bench_env:
    def __init__(self, spawn, end, build, work, log):
        self.spawn, self.end, self.build, self.work, self.log = spawn, end, build, work, log
        self.net = os.path.join(build, "bench_net")
        self.relay = os.path.join(build, "relay", "socat")


# ---------------------------------------------------------------- processes

def _stat(pid):
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()


def _children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(x) for x in f.read().split()]
    except OSError:
        return []


def family(pid):
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        if os.path.exists("/proc/%d" % p):
            out.append(p)
            todo.extend(_children(p))
    return out


def cpu_of(pid):
    """CPU seconds of a process tree: live members plus what reaped ones left
    in their parents' cumulative times."""
    tick = os.sysconf("SC_CLK_TCK")
    total = 0.0
    for i, p in enumerate(family(pid)):
        try:
            s = _stat(p)
        except OSError:
            continue
        total += int(s[11]) + int(s[12]) + int(s[13]) + int(s[14])
    return total / tick


def rss_of(pid):
    total = 0
    for p in family(pid):
        try:
            with open("/proc/%d/status" % p) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total / 1024.0


def accepts(port):
    s = socket.socket()
    s.settimeout(0.2)
    try:
        s.connect(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def wait_ports(ports, timeout=20):
    deadline = time.time() + timeout
    for p in ports:
        while not accepts(p):
            if time.time() > deadline:
                raise RuntimeError("port %d never accepted" % p)
            time.sleep(0.01)


# ---------------------------------------------------------------- setup

def start_backends(env):
    conf = os.path.join(env.work, "nginx-backend.conf")
    tmp = os.path.join(env.work, "nginx-tmp")
    os.makedirs(tmp, exist_ok=True)
    with open(conf, "w") as c:
        c.write("""worker_processes 1; pid %(w)s/nginx-backend.pid; error_log %(w)s/nginx-backend.err;
daemon off; master_process off;
events { worker_connections 8192; }
http { access_log off; client_body_temp_path %(t)s; proxy_temp_path %(t)s;
  fastcgi_temp_path %(t)s; uwsgi_temp_path %(t)s; scgi_temp_path %(t)s;
  server { listen 127.0.0.1:%(p)d backlog=8192; location / { return 200 "hello world\\n"; } } }
""" % {"w": env.work, "t": tmp, "p": HTTP_BACKEND})
    procs = [env.spawn(["nginx", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL),
             env.spawn([env.net, "tcp_echo", str(ECHO_BACKEND)]),
             env.spawn([env.net, "udp_echo", str(UDP_BACKEND)]),
             env.spawn(["iperf3", "-s", "-B", "127.0.0.1", "-p", str(IPERF_BACKEND)],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
    half = half_close_backend()
    wait_ports([HTTP_BACKEND, ECHO_BACKEND, IPERF_BACKEND, HALF_BACKEND])
    return procs, half


def half_close_backend():
    """Reads a request to its end of file, answers 1 s later, closes."""
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", HALF_BACKEND))
    ls.listen(16)

    def serve():
        while True:
            try:
                c, _ = ls.accept()
            except OSError:
                return
            def one(c):
                while c.recv(65536):
                    pass
                time.sleep(1)
                try:
                    c.sendall(b"answer after half-close\n")
                finally:
                    c.close()
            threading.Thread(target=one, args=(c,), daemon=True).start()
    threading.Thread(target=serve, daemon=True).start()
    return ls


def backends_of(variant):
    base = FRONT_BASE + 10 * VARIANTS.index(variant)
    if variant == "direct":
        return {"http": HTTP_BACKEND, "echo": ECHO_BACKEND, "iperf": IPERF_BACKEND,
                "udp": UDP_BACKEND, "half": HALF_BACKEND}
    return {"http": base, "echo": base + 1, "iperf": base + 2, "udp": base + 3, "half": base + 4}


PAIRS = [("http", HTTP_BACKEND), ("echo", ECHO_BACKEND), ("iperf", IPERF_BACKEND),
         ("half", HALF_BACKEND)]


def start_variant(env, variant):
    """The variant's processes, as {name: Popen}; one forwarding per backend."""
    fronts = backends_of(variant)
    procs = {}
    if variant == "direct":
        return procs
    if variant in ("socat", "portfwd-relay"):
        prog = "socat" if variant == "socat" else env.relay
        for name, back in PAIRS:
            procs[name] = env.spawn([prog, "TCP4-LISTEN:%d,reuseaddr,fork" % fronts[name],
                                     "TCP4:127.0.0.1:%d" % back], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
        procs["udp"] = env.spawn([prog, "-T", "600", "UDP4-LISTEN:%d,reuseaddr,fork" % fronts["udp"],
                                  "UDP4:127.0.0.1:%d" % UDP_BACKEND], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
    elif variant == "haproxy":
        conf = os.path.join(env.work, "haproxy.cfg")
        with open(conf, "w") as c:
            c.write("global\n  maxconn 8000\ndefaults\n  mode tcp\n  timeout connect 5s\n"
                    "  timeout client 60s\n  timeout server 60s\n")
            for name, back in PAIRS:
                c.write("listen %s\n  bind 127.0.0.1:%d\n  server s 127.0.0.1:%d\n" %
                        (name, fronts[name], back))
        procs["haproxy"] = env.spawn(["haproxy", "-db", "-f", conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
    elif variant == "nginx":
        conf = os.path.join(env.work, "nginx-stream.conf")
        with open(conf, "w") as c:
            c.write("load_module /usr/lib/nginx/modules/ngx_stream_module.so;\n"
                    "worker_processes auto; pid %s/nginx-stream.pid; error_log %s/nginx-stream.err;\n"
                    "daemon off; events { worker_connections 8192; }\nstream {\n" %
                    (env.work, env.work))
            for name, back in PAIRS:
                c.write("  server { listen 127.0.0.1:%d backlog=8192; proxy_pass 127.0.0.1:%d; }\n" %
                        (fronts[name], back))
            c.write("  server { listen 127.0.0.1:%d udp; proxy_pass 127.0.0.1:%d; "
                    "proxy_responses 1; }\n}\n" % (fronts["udp"], UDP_BACKEND))
        procs["nginx"] = env.spawn(["nginx", "-c", conf], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
    wait_ports([fronts[n] for n, _ in PAIRS])
    time.sleep(0.2)
    return procs


def stop_variant(env, procs):
    for p in procs.values():
        env.end(p)


def relay_pid(variant, procs, what):
    """The root process serving `what` for the variant (None for direct)."""
    if variant == "direct":
        return None
    if variant in ("haproxy", "nginx"):
        return procs[variant].pid
    return procs[what].pid


# ---------------------------------------------------------------- measures

def ab(env, port, concurrency, seconds=3.0):
    data = os.path.join(env.work, "ab-%d-%d.tsv" % (port, concurrency))
    out = subprocess.run(["ab", "-q", "-r", "-t", str(seconds), "-n", "10000000", "-c",
                          str(concurrency), "-g", data, "http://127.0.0.1:%d/" % port],
                         capture_output=True, text=True, timeout=seconds + 120).stdout
    rps, failed, complete = 0.0, 0, 0
    for line in out.splitlines():
        if line.startswith("Requests per second"):
            rps = float(line.split()[3])
        elif line.startswith("Failed requests"):
            failed = int(line.split()[2])
        elif line.startswith("Complete requests"):
            complete = int(line.split()[2])
    times = []
    with open(data) as f:
        next(f, None)
        for line in f:
            parts = line.split("\t")
            if len(parts) >= 5:
                times.append(int(parts[4]))  # ttime, ms
    os.unlink(data)
    times.sort()
    p99 = times[int(len(times) * 0.99) - 1] / 1000.0 if times else 0.0
    slow = sum(1 for t in times if t >= 900)
    return rps, failed, slow, p99, complete


def iperf(port, streams, seconds=3):
    import json
    out = subprocess.run(["iperf3", "-c", "127.0.0.1", "-p", str(port), "-t", str(seconds), "-P",
                          str(streams), "-J"], capture_output=True, text=True,
                         timeout=seconds + 30).stdout
    d = json.loads(out)
    return d["end"]["sum_received"]["bits_per_second"], d["end"]["sum_received"]["bytes"]


def hold(env, port, n=1000):
    p = subprocess.Popen([env.net, "hold", str(port), str(n)], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, text=True)
    line = p.stdout.readline().split()
    return p, float(line[1]), int(line[3])


def udp_rtt(env, port, peers, seconds=3):
    out = subprocess.run([env.net, "udp_rtt", str(port), str(peers), str(seconds)],
                         capture_output=True, text=True, timeout=seconds + 30).stdout.split()
    v = dict(zip(out[0::2], out[1::2]))
    sent = float(v["sent"])
    return float(v["round_trips_per_s"]), float(v["lost"]) / max(sent, 1), int(v["wrong"])


def half_close(port):
    c = socket.create_connection(("127.0.0.1", port))
    c.sendall(b"request\n")
    c.shutdown(socket.SHUT_WR)
    c.settimeout(5)
    got = b""
    try:
        while True:
            b = c.recv(65536)
            if not b:
                break
            got += b
    except OSError:
        pass
    c.close()
    return len(got)


def measure_data_path(env, f, runs):
    backends, half = start_backends(env)
    try:
        for run in range(runs):
            for variant in VARIANTS:
                env.log("data path run %d/%d: %s" % (run + 1, runs, variant))
                procs = start_variant(env, variant)
                fronts = backends_of(variant)
                try:
                    one_variant(env, f, variant, procs, fronts)
                finally:
                    stop_variant(env, procs)
                    time.sleep(0.5)
    finally:
        half.close()
        for p in backends:
            env.end(p)


def one_variant(env, f, variant, procs, fronts):
    key = lambda name: "%s %s" % (variant, name)
    http_root = relay_pid(variant, procs, "http")
    for c in CONCURRENCY:
        c0 = cpu_of(http_root) if http_root else 0
        rps, failed, slow, p99, complete = ab(env, fronts["http"], c)
        f.add(key("rps@%d" % c), rps)
        f.add(key("failed@%d" % c), failed)
        f.add(key("slow@%d" % c), slow)
        f.add(key("p99@%d" % c), p99)
        if http_root and c == 16:
            f.add(key("cpu ms per connection"), (cpu_of(http_root) - c0) / max(complete, 1) * 1000)
    iperf_root = relay_pid(variant, procs, "iperf")
    for streams in (1, 4):
        c0 = cpu_of(iperf_root) if iperf_root else 0
        bps, nbytes = iperf(fronts["iperf"], streams)
        f.add(key("iperf gbit@%d" % streams), bps / 1e9)
        if iperf_root:
            f.add(key("cpu s per GB@%d" % streams), (cpu_of(iperf_root) - c0) / (nbytes / 1e9))
    holder, seconds, ok = hold(env, fronts["echo"])
    f.add(key("hold seconds"), seconds)
    f.add(key("hold ok"), ok)
    echo_root = relay_pid(variant, procs, "echo")
    if echo_root:
        f.add(key("hold processes"), len(family(echo_root)))
        f.add(key("hold rss MiB"), rss_of(echo_root))
    holder.stdin.close()
    holder.wait()
    if variant in UDP_VARIANTS:
        for peers in (1, 50):
            rate, loss, wrong = udp_rtt(env, fronts["udp"], peers)
            f.add(key("udp rtt@%d" % peers), rate)
            f.add(key("udp loss@%d" % peers), loss * 100)
            f.add(key("udp wrong@%d" % peers), wrong)
    f.add(key("half-close bytes"), half_close(fronts["half"]))


# ---------------------------------------------------------------- report

def report_lines(f, fmt):
    med = lambda name: (f.triple(name) or (None, None, None))[1]
    lines = ["", "## The bytes through one forwarding", "",
             "Direct, the system's socat, HAProxy 2.6 (tcp mode, its default threads), nginx "
             "stream (worker_processes auto) and portfwd-relay, interleaved; min / median / max of "
             "the runs. ab without keep-alive against nginx `return 200`, 3 s per point; iperf3 3 s; "
             "UDP lock-step round trips of 64 B for 3 s. See bench/datapath.py.", "",
             "### Targets", "",
             "| figure | portfwd-relay | reference | target | verdict |", "|---|---|---|---|---|"]

    def verdict(ok):
        return "met" if ok else "**missed**"

    for c in (1, 16, 256):
        ours, ha = med("portfwd-relay rps@%d" % c), med("haproxy rps@%d" % c)
        if ours is None or ha is None:
            continue
        bad = (med("portfwd-relay failed@%d" % c) or 0) + (med("portfwd-relay slow@%d" % c) or 0)
        lines.append("| new connections/s, %d clients | %.0f (failed or ≥ 0.9 s: %d) | HAProxy %.0f "
                     "| ≥ 1.0 ×, none failed or slow | %s |" % (c, ours, bad, ha,
                                                               verdict(ours >= ha and bad == 0)))
        p_ours, p_ha = med("portfwd-relay p99@%d" % c), med("haproxy p99@%d" % c)
        lines.append("| p99, %d clients | %.1f ms | HAProxy %.1f ms | ≤ 2 × | %s |" % (
            c, p_ours * 1000, p_ha * 1000, verdict(p_ours <= 2 * p_ha + 0.0005)))
    a, b = med("portfwd-relay cpu ms per connection"), med("haproxy cpu ms per connection")
    if a is not None and b is not None:
        lines.append("| relay CPU per connection | %.3f ms | HAProxy %.3f ms | ≤ 1.0 × | %s |" %
                     (a, b, verdict(a <= b)))
    for s in (1, 4):
        a, b = med("portfwd-relay iperf gbit@%d" % s), med("haproxy iperf gbit@%d" % s)
        if a is not None and b is not None:
            lines.append("| iperf3, %d stream%s | %.2f Gbit/s | HAProxy %.2f Gbit/s | ≥ 1.2 × | %s |"
                         % (s, "s" if s > 1 else "", a, b, verdict(a >= 1.2 * b)))
        a, b = med("portfwd-relay cpu s per GB@%d" % s), med("haproxy cpu s per GB@%d" % s)
        if a is not None and b is not None:
            lines.append("| relay CPU per GB, %d stream%s | %.2f s | HAProxy %.2f s | ≤ 1.0 × | %s |"
                         % (s, "s" if s > 1 else "", a, b, verdict(a <= b)))
    t, ok = med("portfwd-relay hold seconds"), med("portfwd-relay hold ok")
    procs, rss = med("portfwd-relay hold processes"), med("portfwd-relay hold rss MiB")
    if t is not None:
        lines.append("| 1,000 connections opened at once | %d in %.2f s, %d processes, %.1f MiB | — "
                     "| all within 1 s, ≤ 4 processes, ≤ 32 MiB | %s |" % (
                         ok, t, procs, rss, verdict(ok == 1000 and t <= 1 and procs <= 4 and rss <= 32)))
    for peers in (1, 50):
        ours = med("portfwd-relay udp rtt@%d" % peers)
        refs = [(n, med("%s udp rtt@%d" % (n, peers))) for n in ("nginx", "socat")]
        loss, wrong = med("portfwd-relay udp loss@%d" % peers), med("portfwd-relay udp wrong@%d" % peers)
        if ours is None:
            continue
        best = max(v for _, v in refs if v is not None)
        lines.append("| UDP round trips/s, %d peer%s | %.0f (loss %.2f %%, wrong %d) | %s | ≥ 1.0 ×, "
                     "≤ 1 %% loss, 0 wrong | %s |" % (
                         peers, "s" if peers > 1 else "", ours, loss, wrong,
                         ", ".join("%s %.0f" % (n, v) for n, v in refs if v is not None),
                         verdict(ours >= best and loss <= 1 and wrong == 0)))
    hc = med("portfwd-relay half-close bytes")
    if hc is not None:
        lines.append("| answer 1 s after the client half-closes | %s | — | delivered | %s |" % (
            "delivered" if hc > 0 else "cut", verdict(hc > 0)))

    lines += ["", "### Side by side (medians)", "",
              "| figure | " + " | ".join(VARIANTS) + " |", "|---|" + "---|" * len(VARIANTS)]

    def row(label, name, form):
        cells = []
        for v in VARIANTS:
            x = med("%s %s" % (v, name))
            cells.append("—" if x is None else form(x))
        lines.append("| %s | %s |" % (label, " | ".join(cells)))

    for c in (1, 16, 256):
        row("new connections/s, %d clients" % c, "rps@%d" % c, lambda x: "%.0f" % x)
        row("failed + ≥ 0.9 s, %d clients" % c, "slow@%d" % c, lambda x: "%d" % x)
        row("p99, %d clients" % c, "p99@%d" % c, lambda x: "%.1f ms" % (x * 1000))
    row("relay CPU per connection", "cpu ms per connection", lambda x: "%.3f ms" % x)
    for s in (1, 4):
        row("iperf3, %d stream%s" % (s, "s" if s > 1 else ""), "iperf gbit@%d" % s,
            lambda x: "%.2f Gbit/s" % x)
        row("relay CPU per GB, %d stream%s" % (s, "s" if s > 1 else ""), "cpu s per GB@%d" % s,
            lambda x: "%.2f s" % x)
    row("1,000 connections: all echoed after", "hold seconds", lambda x: "%.2f s" % x)
    row("1,000 connections: processes", "hold processes", lambda x: "%d" % x)
    row("1,000 connections: RSS", "hold rss MiB", lambda x: "%.1f MiB" % x)
    for peers in (1, 50):
        row("UDP round trips/s, %d peer%s" % (peers, "s" if peers > 1 else ""), "udp rtt@%d" % peers,
            lambda x: "%.0f" % x)
        row("UDP loss, %d peer%s" % (peers, "s" if peers > 1 else ""), "udp loss@%d" % peers,
            lambda x: "%.2f %%" % x)
        row("UDP replies to the wrong peer, %d peer%s" % (peers, "s" if peers > 1 else ""),
            "udp wrong@%d" % peers, lambda x: "%d" % x)
    row("answer after half-close", "half-close bytes", lambda x: "delivered" if x > 0 else "cut")
    lines += ["", "![connections per second](connections.svg)"]
    return lines


def svg_curve(f, path):
    med = lambda name: (f.triple(name) or (None, None, None))[1]
    w, h, left, right, top, bottom = 720, 400, 70, 150, 40, 340
    colours = {"direct": "#6b7280", "socat": "#b91c1c", "haproxy": "#047857", "nginx": "#a16207",
               "portfwd-relay": "#1d4ed8"}
    ymax = max([med("%s rps@%d" % (v, c)) or 0 for v in VARIANTS for c in CONCURRENCY] + [1])
    xs = {c: left + (w - left - right) * i / (len(CONCURRENCY) - 1) for i, c in enumerate(CONCURRENCY)}
    y = lambda v: bottom - (bottom - top) * v / ymax
    out = ['<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 %d %d" font-family="sans-serif" '
           'font-size="12">' % (w, h), '<rect width="%d" height="%d" fill="white"/>' % (w, h),
           '<text x="%d" y="22" font-size="14">New connections per second through one forwarding '
           'against concurrent clients (median)</text>' % left]
    for i in range(6):
        v = ymax * i / 5
        out.append('<line x1="%d" y1="%.1f" x2="%d" y2="%.1f" stroke="#e5e7eb"/>' %
                   (left, y(v), w - right, y(v)))
        out.append('<text x="%d" y="%.1f" text-anchor="end">%.0f</text>' % (left - 6, y(v) + 4, v))
    for c in CONCURRENCY:
        out.append('<text x="%.1f" y="%d" text-anchor="middle">%d</text>' % (xs[c], bottom + 18, c))
    out.append('<text x="%d" y="%d" text-anchor="middle">concurrent clients</text>' %
               ((left + w - right) // 2, bottom + 40))
    for k, v in enumerate(VARIANTS):
        pts = [(xs[c], y(med("%s rps@%d" % (v, c)))) for c in CONCURRENCY
               if med("%s rps@%d" % (v, c)) is not None]
        if pts:
            out.append('<polyline fill="none" stroke="%s" stroke-width="2" points="%s"/>' %
                       (colours[v], " ".join("%.1f,%.1f" % p for p in pts)))
        ly = top + 18 * k
        out.append('<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="%s" stroke-width="2"/>' %
                   (w - right + 14, ly, w - right + 34, ly, colours[v]))
        out.append('<text x="%d" y="%d">%s</text>' % (w - right + 40, ly + 4, v))
    out.append("</svg>")
    with open(path, "w") as fh:
        fh.write("\n".join(out) + "\n")
