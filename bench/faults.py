"""The relay under faults: portfwd-relay against the system's socat, HAProxy
(tcp mode) and, for UDP, nginx stream.

Imported by bench/run, which measures the page loads (they need portfwd) and
passes the rest here.  Every figure is taken RUNS times, the variants
interleaved, and reported as min / median / max:

  stalled    200 connections whose readers never read, both ways (bench_net
             stall against bench_net stall_backend): the relay's resident
             memory per connection, its processes summed
  UDP burst  12,000 new peers each sending one datagram before any reads,
             twice (bench_net udp_burst): replies lost and replies that
             reached another peer
  reloads    HAProxy's own seamless reload (-x with expose-fd listeners,
             -sf) 20 times at one connect every 2 ms, for comparison with
             portfwd's page loads (measured in bench/run)

Every process started here is ended by its PID.
"""
import os
import resource
import subprocess
import time

import datapath

STALL_BACKEND = 18320
UDP_BACKEND = 18321
ECHO_BACKEND = 18322
FRONT = 18340
STALLED = 200
UDP_PEERS = 12000  # or as many as the relay's descriptor limit holds (two each)
RELOADS = 20
CONNECT_EVERY_US = 2000


def raise_descriptor_limit():
    """As many descriptors as this process may have (the UDP burst wants two
    per peer in the relay); the limit."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    for wanted in (1 << 20, 1 << 17):
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, wanted))
            return wanted
        except (ValueError, OSError):
            continue
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def udp_peers():
    """12,000 peers, or as many as a relay within this limit keeps."""
    return min(UDP_PEERS, (resource.getrlimit(resource.RLIMIT_NOFILE)[0] - 64) // 2)


def end_family(env, p):
    """Ends the process and what it forked (socat's per-connection and per-peer
    children), each by its PID."""
    for pid in reversed(datapath.family(p.pid)):
        if pid != p.pid:
            try:
                os.kill(pid, 9)
            except ProcessLookupError:
                pass
    env.end(p)


def family_rss_kib(pid):
    return datapath.rss_of(pid) * 1024


def start_front(env, variant, protocol, backend):
    """One forwarding FRONT -> backend; its Popen."""
    if variant in ("socat", "portfwd-relay"):
        prog = "socat" if variant == "socat" else env.relay
        if protocol == "tcp":
            argv = [prog, "TCP4-LISTEN:%d,reuseaddr,fork" % FRONT, "TCP4:127.0.0.1:%d" % backend]
        else:
            argv = [prog, "-T", "600", "UDP4-LISTEN:%d,reuseaddr,fork" % FRONT,
                    "UDP4:127.0.0.1:%d" % backend]
        p = env.spawn(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    elif variant == "haproxy":
        conf = os.path.join(env.work, "haproxy-faults.cfg")
        with open(conf, "w") as c:
            c.write("global\n  maxconn 4000\ndefaults\n  mode tcp\n  timeout connect 5s\n"
                    "  timeout client 600s\n  timeout server 600s\n"
                    "listen front\n  bind 127.0.0.1:%d\n  server s 127.0.0.1:%d\n" % (FRONT, backend))
        p = env.spawn(["haproxy", "-db", "-f", conf], stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL)
    else:  # nginx, UDP
        conf = os.path.join(env.work, "nginx-faults.conf")
        with open(conf, "w") as c:
            c.write("load_module /usr/lib/nginx/modules/ngx_stream_module.so;\n"
                    "worker_processes auto; worker_rlimit_nofile 100000;\n"
                    "pid %s/nginx-faults.pid; error_log %s/nginx-faults.err;\n"
                    "daemon off; events { worker_connections 50000; }\n"
                    "stream { server { listen 127.0.0.1:%d udp; proxy_pass 127.0.0.1:%d; "
                    "proxy_responses 1; proxy_timeout 600s; } }\n" % (env.work, env.work, FRONT, backend))
        p = env.spawn(["nginx", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if protocol == "tcp":
        datapath.wait_ports([FRONT])
    else:
        time.sleep(0.3)
    return p


def measure_stalled(env, f, variant):
    backend = env.spawn([env.net, "stall_backend", str(STALL_BACKEND)])
    datapath.wait_ports([STALL_BACKEND])
    front = start_front(env, variant, "tcp", STALL_BACKEND)
    try:
        # One connection first, so that portfwd-relay's worker exists and
        # the baseline is the relay as it serves.
        warm = subprocess.Popen([env.net, "stall", str(FRONT), "1"], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True)
        warm.stdout.readline()
        before = family_rss_kib(front.pid)
        holder = subprocess.Popen([env.net, "stall", str(FRONT), str(STALLED)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        holder.stdout.readline()
        time.sleep(0.5)
        after = family_rss_kib(front.pid)
        f.add("%s stalled KiB per connection" % variant, (after - before) / STALLED)
        for p in (holder, warm):
            p.stdin.close()
            p.wait()
    finally:
        end_family(env, front)
        env.end(backend)


def measure_udp_burst(env, f, variant):
    backend = env.spawn([env.net, "udp_echo", str(UDP_BACKEND)])
    front = start_front(env, variant, "udp", UDP_BACKEND)
    try:
        out = subprocess.run([env.net, "udp_burst", str(FRONT), str(udp_peers())],
                             capture_output=True, text=True, timeout=120).stdout.split()
        v = dict(zip(out[0::2], out[1::2]))
        f.add("%s udp burst lost" % variant, float(v["lost"]))
        f.add("%s udp burst wrong" % variant, float(v["wrong"]))
        f.add("%s udp burst sent" % variant, float(v["sent"]))
    finally:
        end_family(env, front)
        env.end(backend)


def measure_haproxy_reloads(env, f):
    """HAProxy's seamless reload: the new process takes the listening sockets
    from the old one over its stats socket, then tells it to finish."""
    echo = env.spawn([env.net, "tcp_echo", str(ECHO_BACKEND)])
    datapath.wait_ports([ECHO_BACKEND])
    sock = os.path.join(env.work, "haproxy-stats.sock")
    conf = os.path.join(env.work, "haproxy-reload.cfg")
    with open(conf, "w") as c:
        c.write("global\n  maxconn 4000\n  stats socket %s level admin expose-fd listeners\n"
                "defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 60s\n"
                "  timeout server 60s\nlisten front\n  bind 127.0.0.1:%d\n"
                "  server s 127.0.0.1:%d\n" % (sock, FRONT, ECHO_BACKEND))
    current = env.spawn(["haproxy", "-db", "-f", conf], stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL)
    old = []
    try:
        datapath.wait_ports([FRONT])
        while not os.path.exists(sock):
            time.sleep(0.01)
        loop = subprocess.Popen([env.net, "connect_loop", str(FRONT), str(CONNECT_EVERY_US)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        time.sleep(0.5)
        for _ in range(RELOADS):
            nxt = env.spawn(["haproxy", "-db", "-f", conf, "-x", sock, "-sf", str(current.pid)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            old.append(current)
            current = nxt
            time.sleep(0.5)
        loop.stdin.close()
        out = loop.stdout.read().split()
        loop.wait()
        v = dict(zip(out[0::2], out[1::2]))
        for k in ("served", "refused", "broken"):
            f.add("haproxy reloads %s" % k, float(v[k]))
    finally:
        for p in old + [current, echo]:
            env.end(p)


def measure_faults(env, f, runs):
    raise_descriptor_limit()
    for run in range(runs):
        for variant in ("socat", "haproxy", "portfwd-relay"):
            env.log("faults run %d/%d: stalled connections, %s" % (run + 1, runs, variant))
            measure_stalled(env, f, variant)
        for variant in ("socat", "nginx", "portfwd-relay"):
            env.log("faults run %d/%d: UDP burst of %d peers, %s" % (run + 1, runs, udp_peers(),
                                                                   variant))
            measure_udp_burst(env, f, variant)
        env.log("faults run %d/%d: HAProxy reloads" % (run + 1, runs))
        measure_haproxy_reloads(env, f)


def report_lines(f):
    med = lambda name: (f.triple(name) or (None, None, None))[1]
    three = lambda name, form: "—" if f.triple(name) is None else " / ".join(
        form(x) for x in f.triple(name))
    lines = ["", "## The relay under faults", "",
             "min / median / max of the runs; see bench/faults.py.", "",
             "| figure | portfwd-relay | socat | HAProxy | nginx |", "|---|---|---|---|---|"]
    served = lambda who: three(who + " served", lambda x: "%.0f" % x)
    lines.append("| page loads (20) or reloads at a connect every 2 ms: refused | %s | %s | %s | — |"
                 % (three("page loads own refused", lambda x: "%.0f" % x),
                    three("page loads socat refused", lambda x: "%.0f" % x),
                    three("haproxy reloads refused", lambda x: "%.0f" % x)))
    lines.append("| … reset or cut | %s | %s | %s | — |" % (
        three("page loads own broken", lambda x: "%.0f" % x),
        three("page loads socat broken", lambda x: "%.0f" % x),
        three("haproxy reloads broken", lambda x: "%.0f" % x)))
    lines.append("| … served | %s | %s | %s | — |" % (served("page loads own"),
                                                       served("page loads socat"),
                                                       served("haproxy reloads")))
    kib = lambda x: "%.0f KiB" % x
    lines.append("| resident memory per connection stalled both ways (%d) | %s | %s | %s | — |" % (
        STALLED, three("portfwd-relay stalled KiB per connection", kib),
        three("socat stalled KiB per connection", kib),
        three("haproxy stalled KiB per connection", kib)))
    n = lambda x: "%.0f" % x
    peers = med("portfwd-relay udp burst sent")
    peers = int(peers / 2) if peers else udp_peers()
    lines.append("| UDP, %s new peers at once, twice: replies lost | %s | %s | — | %s |" % (
        "{:,}".format(peers), three("portfwd-relay udp burst lost", n),
        three("socat udp burst lost", n), three("nginx udp burst lost", n)))
    lines.append("| … replies to the wrong peer | %s | %s | — | %s |" % (
        three("portfwd-relay udp burst wrong", n), three("socat udp burst wrong", n),
        three("nginx udp burst wrong", n)))
    ours = med("portfwd-relay udp burst lost")
    sent = med("portfwd-relay udp burst sent")
    if peers < UDP_PEERS:
        lines += ["", "The UDP burst runs with %s peers: each costs the relay two descriptors, and "
                  "this machine allows a process %d, not raisable here." % (
                      "{:,}".format(peers), resource.getrlimit(resource.RLIMIT_NOFILE)[1])]
    wrong = med("portfwd-relay udp burst wrong")
    stalled = med("portfwd-relay stalled KiB per connection")
    refused = med("page loads own refused")
    broken = med("page loads own broken")
    lines += ["", "Targets: 0 refused and 0 reset during page loads with portfwd-relay: %s; at most "
              "64 KiB per stalled direction (128 KiB per connection): %s; 0 wrong and at most "
              "0.1 %% lost at %s peers: %s." % (
                  "met" if refused == 0 and broken == 0 else "**missed**",
                  "met" if stalled is not None and stalled <= 128 else "**missed**",
                  "{:,}".format(peers),
                  "met" if wrong == 0 and ours is not None and sent and ours <= sent / 1000
                  else "**missed**")]
    return lines
