#!/usr/bin/env python3
"""What capturing costs pellrec next to the system's own tools, measured side by side in one run.

Starts private sound servers (PulseAudio, then PipeWire with its PulseAudio server when it is
installed: a null sink at 44.1 kHz with noise playing into it, nothing of the user's touched),
then measures, each as the median of several runs taken in turn:
  - real-time capture, each recording whole from launch to exit: the client's CPU, the server's
    CPU on its behalf (the server's total over the run less what it spends idle, serving only the
    player, over as long), voluntary context switches and peak RSS, pellrec next to parecord
    doing the same job (16 kHz mono 16-bit WAV) asked for the same latency as pellrec's block
    (--latency-msec) and next to plain parecord, and pellrec --latency=relaxed, which asks for no
    more latency than plain parecord gets, next to plain parecord. parecord has the server convert to 16 kHz,
    while pellrec converts in its own process, so the client's CPU alone flatters parecord: the
    client and the server together is what the machine pays. Measured at two server paces: a
    source that posts once per block, as a microphone source serving our fragment does, and one
    that posts four times as often (the null sink rendering a desktop player's default
    requests); the client's wake-ups follow the server's posts. On PipeWire at the block pace;
  - sixteen recorders at once, pellrec's next to parecord's at the same latency: their CPU with
    the server's on their behalf, and their switches, all sixteen together;
  - launch to the first byte of audio on standard output, pellrec next to parecord at the same
    latency;
  - a full-speed file conversion, launch to exit (a 44.1 kHz stereo WAV to a 16 kHz mono 16-bit
    WAV: pellrec records the file's first channel, as sox's remix 1 does), pellrec next to sox:
    CPU, voluntary context switches (with an absolute limit beside the ratio) and peak RSS (read
    through GNU time, whose own small process is all that forks the program measured: a child
    forked by this interpreter would carry the interpreter's pages into the figure).
Prints a table in which every ratio is against the peer named, with the goal beside it. Figures
only: it fails only when something cannot be run.
"""
import argparse
import os
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import wave
import math
import pty
import select
import struct

RATE = 44100


def tap_block_frames(rate, requested=2048):
    period = rate / 100.0
    return round(max(1, round(requested / period)) * period)


class Server:
    """A private sound server in its own directory, ended by its pids: PulseAudio, or PipeWire with
    WirePlumber and its PulseAudio server, each with a null sink whose monitor is the default source."""

    def __init__(self, base, pace_ms, kind="PulseAudio"):
        self.base = base
        self.kind = kind
        self.runtime = os.path.join(base, "runtime")
        os.makedirs(self.runtime, mode=0o700)
        os.makedirs(os.path.join(base, "home"))
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("DBUS_SESSION_BUS_ADDRESS", "PULSE_SERVER", "PULSE_RUNTIME_PATH", "DISPLAY", "PIPEWIRE_REMOTE",
                                 "WAYLAND_DISPLAY")}
        config = os.path.join(base, "home", ".config")
        socket = os.path.join(self.runtime, "pulse", "native") if kind == "PipeWire" else os.path.join(self.runtime, "native")
        self.env.update(XDG_RUNTIME_DIR=self.runtime, HOME=os.path.join(base, "home"), XDG_CONFIG_HOME=config,
                        XDG_STATE_HOME=os.path.join(base, "state"), PULSE_SERVER="unix:" + socket)
        if kind == "PulseAudio":
            self.env["PULSE_RUNTIME_PATH"] = self.runtime
        self.daemons = []
        self.player = None
        try:
            self.start(kind, socket, pace_ms)
        except BaseException:
            self.stop()
            raise

    def start(self, kind, socket, pace_ms):
        log = os.path.join(self.base, "server.log")
        if kind == "PipeWire":
            self.start_pipewire(log)
        else:
            self.daemons.append(self.launch(
                ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--realtime=no",
                 "--high-priority=no", "--log-target=stderr",
                 "-L", "module-null-sink sink_name=mic_sink rate=%d channels=1 channel_map=mono format=s16le" % RATE,
                 "-L", "module-native-protocol-unix socket=%s auth-anonymous=1" % socket], log))
        for _ in range(100):
            if subprocess.run(["pactl", "info"], env=self.env, capture_output=True).returncode == 0:
                break
            if any(d.poll() is not None for d in self.daemons):
                raise RuntimeError("%s exited; see %s" % (kind, log))
            time.sleep(0.1)
        else:
            raise RuntimeError("%s did not come up" % kind)
        for _ in range(100):
            # PipeWire's defaults live in its session manager, which may not be up yet.
            self.pactl("set-default-source", "mic_sink.monitor")
            info = subprocess.run(["pactl", "info"], env=self.env, capture_output=True, text=True).stdout
            if "Default Source: mic_sink.monitor" in info:
                break
            time.sleep(0.1)
        else:
            raise RuntimeError("%s did not take mic_sink.monitor as its default source" % kind)
        # Something playing keeps the sink running, as a microphone would be: an idle null sink
        # only renders every two seconds. The sink renders, and its monitor posts, once per
        # request of the player, a quarter of its latency.
        self.player = subprocess.Popen(["pacat", "--playback", "--device=mic_sink", "--latency-msec=%d" % round(4 * pace_ms),
                                        "/dev/urandom"], env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        time.sleep(2.5)

    def launch(self, argv, log):
        with open(log, "a") as out:
            return subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=out, env=self.env, start_new_session=True)

    def start_pipewire(self, log):
        config = self.env["XDG_CONFIG_HOME"]
        for d in ("pipewire/pipewire.conf.d", "wireplumber/main.lua.d", "wireplumber/bluetooth.lua.d"):
            os.makedirs(os.path.join(config, d))
        os.makedirs(self.env["XDG_STATE_HOME"])
        # The graph at the sink's rate only, and the sink made by the daemon itself, so that it
        # exists without any session policy.
        with open(os.path.join(config, "pipewire/pipewire.conf.d/10-capture-sink.conf"), "w") as f:
            f.write("context.properties = {\n  default.clock.rate = %d\n  default.clock.allowed-rates = [ %d ]\n}\n"
                    "context.objects = [\n  { factory = adapter\n    args = {\n      factory.name = support.null-audio-sink\n"
                    "      node.name = \"mic_sink\"\n      media.class = \"Audio/Sink\"\n      audio.rate = %d\n"
                    "      audio.channels = 1\n      audio.position = [ MONO ]\n      node.driver = true\n"
                    "      monitor.channel-volumes = true\n      object.linger = true\n    }\n  }\n]\n" % (RATE, RATE, RATE))
        # WirePlumber exits at once when its D-Bus features find no session bus, and should touch
        # no device of the machine's.
        with open(os.path.join(config, "wireplumber/main.lua.d/51-bench.lua"), "w") as f:
            f.write('default_access.properties["enable-flatpak-portal"] = false\nalsa_monitor.enabled = false\n'
                    'alsa_monitor.properties["alsa.reserve"] = false\nv4l2_monitor.enabled = false\nlibcamera_monitor.enabled = false\n')
        with open(os.path.join(config, "wireplumber/bluetooth.lua.d/51-bench.lua"), "w") as f:
            f.write('bluez_monitor.enabled = false\nbluez_monitor.properties["with-logind"] = false\n')
        self.daemons.append(self.launch(["pipewire"], log))
        for _ in range(100):
            if os.path.exists(os.path.join(self.runtime, "pipewire-0")):
                break
            time.sleep(0.1)
        self.daemons.append(self.launch(["wireplumber"], log))
        self.daemons.append(self.launch(["pipewire-pulse"], log))

    @property
    def pids(self):
        return [d.pid for d in self.daemons]

    def pactl(self, *args):
        subprocess.run(["pactl", *args], env=self.env, check=True, capture_output=True)

    def stop(self):
        # Newest first: the player, then each daemon before what it stands on.
        for proc in ([self.player] if self.player else []) + self.daemons[::-1]:
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()


def thread_totals(pid):
    """{tid: (name, CPU nanoseconds, voluntary context switches)} of every thread of pid."""
    threads = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                name = f.read().strip()
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                cpu_ns = int(f.read().split()[0])
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                switches = next(int(line.split()[1]) for line in f if line.startswith("voluntary_ctxt_switches:"))
            threads[tid] = (name, cpu_ns, switches)
        except (FileNotFoundError, ProcessLookupError, StopIteration):
            pass
    return threads


def task_totals(pid):
    """CPU nanoseconds and voluntary context switches of every thread of pid."""
    threads = thread_totals(pid).values()
    return sum(t[1] for t in threads), sum(t[2] for t in threads)


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def server_cpu_ns(server):
    """The CPU nanoseconds of every process of the server so far."""
    return sum(task_totals(pid)[0] for pid in server.pids)


def idle_server_rate(server, seconds=3.0):
    """The server's CPU seconds per second with no recorder: what it spends on the player."""
    before = server_cpu_ns(server)
    t0 = time.monotonic()
    time.sleep(seconds)
    after = server_cpu_ns(server)
    return (after - before) / 1e9 / (time.monotonic() - t0)


def measure_recording(cmd, server, seconds, idle_rate):
    """One recording whole, launch to exit: the client's CPU seconds, the server's CPU seconds
    on its behalf, voluntary switches, peak RSS, and switches per second by thread name over
    the recording before it was stopped."""
    server0 = server_cpu_ns(server)
    t0 = time.monotonic()
    proc = subprocess.Popen(cmd, env=server.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(seconds)
    threads = thread_totals(proc.pid)
    # wait4's peak RSS counts the forked interpreter's pages from before the exec: read the
    # program's own high-water mark instead.
    rss = peak_rss_kib(proc.pid)
    running = time.monotonic() - t0
    proc.send_signal(signal.SIGINT)
    usage = reap(proc)
    wall = time.monotonic() - t0
    server1 = server_cpu_ns(server)
    by_thread = {}
    for name, _, switches in threads.values():
        label = name.split("-")[0]
        by_thread[label] = by_thread.get(label, 0) + switches / running
    return {"cpu": usage.ru_utime + usage.ru_stime, "server": max(0.0, (server1 - server0) / 1e9 - idle_rate * wall),
            "switches": usage.ru_nvcsw, "rss": rss, "threads": by_thread}


def reap(proc, limit=10):
    """The resource usage of proc once it has exited, killed when it has not within limit seconds."""
    deadline = time.monotonic() + limit
    while True:
        pid, _, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid:
            break
        if time.monotonic() > deadline:
            proc.kill()
            _, _, usage = os.wait4(proc.pid, 0)
            break
        time.sleep(0.005)
    proc.returncode = 0  # reaped here; Popen must not wait for it again
    return usage


def measure_together(cmds, server, seconds, idle_rate):
    """Several recordings at once, each whole from launch to exit: their client CPU seconds and
    voluntary switches together, and the server's CPU seconds on their behalf."""
    server0 = server_cpu_ns(server)
    t0 = time.monotonic()
    procs = [subprocess.Popen(cmd, env=server.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
             for cmd in cmds]
    time.sleep(seconds)
    for proc in procs:
        proc.send_signal(signal.SIGINT)
    usages = [reap(proc) for proc in procs]
    wall = time.monotonic() - t0
    server1 = server_cpu_ns(server)
    return {"cpu": sum(u.ru_utime + u.ru_stime for u in usages), "server": max(0.0, (server1 - server0) / 1e9 - idle_rate * wall),
            "switches": sum(u.ru_nvcsw for u in usages)}


def first_byte_ms(cmd, env):
    t0 = time.monotonic()
    proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    proc.stdout.read(1)
    took = (time.monotonic() - t0) * 1000
    proc.send_signal(signal.SIGINT)
    proc.stdout.read()
    proc.wait()
    return took


def start_split_ms(cmd, env):
    """Where pellrec's launch to its first frame goes: launch to its start report (the device open
    and its stream running), and from there to the first frame's report. The reports go to a
    terminal, where each line is written as it is made."""
    master, slave = pty.openpty()
    t0 = time.monotonic()
    proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=slave, stderr=subprocess.DEVNULL)
    os.close(slave)
    started = framed = float("nan")
    text = b""
    deadline = time.monotonic() + 10
    while math.isnan(framed) and time.monotonic() < deadline:
        if not select.select([master], [], [], 0.5)[0]:
            continue
        try:
            chunk = os.read(master, 4096)
        except OSError:
            break
        if not chunk:
            break
        now = (time.monotonic() - t0) * 1000
        text += chunk
        if math.isnan(started) and b'"event":"start"' in text:
            started = now
        if b'"event":"frame"' in text:
            framed = now
    proc.send_signal(signal.SIGINT)
    proc.wait()
    os.close(master)
    return started, framed - started


def run_children(cmd):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.monotonic()
    subprocess.run(cmd, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wall = time.monotonic() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return {"cpu": (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime), "wall": wall,
            "switches": after.ru_nvcsw - before.ru_nvcsw}


def write_tone_wav(path, seconds, rate=44100, channels=2):
    """A 16-bit WAV with a tone of its own in each channel (441 Hz, 882 Hz, ...)."""
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        tones = [[int(12000 * math.sin(2 * math.pi * 441 * (c + 1) * i / rate)) for i in range(rate)] for c in range(channels)]
        one_second = struct.pack("<%dh" % (rate * channels), *(v for frame in zip(*tones) for v in frame))
        for _ in range(int(seconds)):
            w.writeframes(one_second)


def peak_rss_through_time(cmd):
    """The peak RSS in KiB of cmd, run by GNU time; nothing when time is not installed."""
    if not os.path.exists("/usr/bin/time"):
        return None
    with tempfile.NamedTemporaryFile("r", suffix=".rss") as out:
        subprocess.run(["/usr/bin/time", "-f", "%M", "-o", out.name] + cmd, check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return int(out.read().split()[-1])


def median_of(runs, key):
    return statistics.median(r[key] for r in runs)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("pellrec", help="the pellrec program to measure")
    parser.add_argument("--short", action="store_true", help="one quick round (for the test command)")
    parser.add_argument("--runs", type=int, help="recordings of each recorder (the median is shown)")
    parser.add_argument("--seconds", type=float, help="length of each recording")
    args = parser.parse_args()
    runs, seconds, file_seconds = (1, 5, 30) if args.short else (5, 20, 300)
    runs = args.runs or runs
    seconds = args.seconds or seconds
    for tool in ("pulseaudio", "pactl", "parecord"):
        if not shutil.which(tool):
            print("capture_cost: %s is not installed; nothing measured" % tool)
            return 0

    base = tempfile.mkdtemp(prefix="pell-capture-cost-")
    block = tap_block_frames(RATE)
    block_ms = 1000 * block / RATE
    block_rate = RATE / block
    # The peer at the same latency asks for pellrec's block, so both get audio as often.
    latency = "--latency-msec=%d" % round(block_ms)
    relaxed = "pellrec --latency=relaxed"
    same = "parecord " + latency

    def commands(copy=0):
        out_pell = os.path.join(base, "pellrec-%d.wav" % copy)
        pell_cmd = [args.pellrec, "record", "-q", "-D", "default", "-o", out_pell]
        pa_args = ["--device=mic_sink.monitor", "--rate=16000", "--channels=1", "--format=s16le", "--file-format=wav",
                   os.path.join(base, "parecord-%d.wav" % copy)]
        return {"pellrec": pell_cmd, same: ["parecord", latency] + pa_args, "parecord": ["parecord"] + pa_args,
                relaxed: pell_cmd[:2] + ["--latency=relaxed"] + pell_cmd[2:]}

    def first_bytes(env):
        pell = statistics.median(first_byte_ms([args.pellrec, "record", "-q", "-D", "default", "-o", "-"], env)
                                 for _ in range(max(3, runs)))
        pa = statistics.median(first_byte_ms(["parecord", latency, "--raw", "--device=mic_sink.monitor", "--rate=16000",
                                              "--channels=1", "--format=s16le"], env) for _ in range(max(3, runs)))
        splits = [start_split_ms([args.pellrec, "record", "-q", "-D", "default", "--events=-", "-o", os.path.join(base, "split.raw")], env)
                  for _ in range(max(3, runs))]
        return pell, pa, statistics.median(s[0] for s in splits), statistics.median(s[1] for s in splits)

    # The block pace is the one the goals are set for; PulseAudio is measured at a fine pace too,
    # where launch to first byte is taken, since the server's own posting adds least to it there.
    # PipeWire runs its graph at the pace its clients ask for. --short records only at the block
    # pace, and on PipeWire only pellrec against parecord at the same latency.
    fine = block_ms / 4
    servers = [("PulseAudio", block_ms), ("PulseAudio", fine)]
    if all(shutil.which(tool) for tool in ("pipewire", "wireplumber", "pipewire-pulse")):
        servers.append(("PipeWire", block_ms))
    else:
        print("capture_cost: PipeWire (pipewire, wireplumber, pipewire-pulse) is not installed; measured on PulseAudio only")
    together = 16
    rows = []
    for kind, pace in servers:
        try:
            server = Server(os.path.join(base, "%s-%g" % (kind, pace)), pace, kind)
        except RuntimeError as e:
            if kind == "PulseAudio":
                raise
            rows.append(("%s" % kind, "could not be started: %s" % e, float("nan"), "-"))
            continue
        try:
            peers = commands()
            if kind == "PipeWire" and args.short:
                peers = {name: peers[name] for name in ("pellrec", same)}
            results = {name: [] for name in peers}
            rounds = runs if pace == block_ms or not args.short else 0
            # Sixteen recorders at once where the goals are set, on each server; only on
            # PulseAudio for --short.
            crowd = pace == block_ms and not (args.short and kind == "PipeWire")
            crowds = {"pellrec": [], same: []}
            idle = idle_server_rate(server) if rounds else 0.0
            for _ in range(rounds):
                for name, cmd in peers.items():
                    results[name].append(measure_recording(cmd, server, seconds, idle))
                if crowd:
                    for name in crowds:
                        crowds[name].append(measure_together([commands(copy)[name] for copy in range(together)], server, seconds, idle))
            first = first_bytes(server.env) if pace == fine or kind == "PipeWire" else None
        finally:
            server.stop()

        if results["pellrec"]:
            where = "%s, %d s, server posting every %.1f ms" % (kind, seconds, pace)
            # pellrec against parecord at the same latency and plain; relaxed pellrec, which needs
            # no more latency than plain parecord has, against plain parecord.
            for mine, peer in (("pellrec", same), ("pellrec", "parecord"), (relaxed, "parecord")):
                if mine not in results or peer not in results:
                    continue
                pell, other = results[mine], results[peer]
                total_pell = median_of(pell, "cpu") + median_of(pell, "server")
                total_peer = median_of(other, "cpu") + median_of(other, "server")
                rows.append(("CPU, client + server, whole run, %s (%s / %s)" % (where, mine, peer),
                             "%.3f s / %.3f s" % (total_pell, total_peer), total_pell / total_peer if total_peer else float("nan"),
                             "<= 1.00"))
                rows.append(("  client alone (%s / %s)" % (mine, peer),
                             "%.3f s / %.3f s" % (median_of(pell, "cpu"), median_of(other, "cpu")),
                             median_of(pell, "cpu") / median_of(other, "cpu") if median_of(other, "cpu") else float("nan"), "-"))
                rows.append(("  server on its behalf (%s / %s)" % (mine, peer),
                             "%.3f s / %.3f s" % (median_of(pell, "server"), median_of(other, "server")),
                             median_of(pell, "server") / median_of(other, "server") if median_of(other, "server") else float("nan"), "-"))
                rows.append(("voluntary context switches, whole run (%s / %s)" % (mine, peer),
                             "%d / %d" % (median_of(pell, "switches"), median_of(other, "switches")),
                             median_of(pell, "switches") / max(1, median_of(other, "switches")),
                             "<= 1.00" if peer != "parecord" or mine == relaxed else "-"))
            for mine in ("pellrec", relaxed):
                if mine not in results:
                    continue
                threads = results[mine][len(results[mine]) // 2]["threads"]
                split = ", ".join("%s %.1f" % (name, rate) for name, rate in sorted(threads.items(), key=lambda t: -t[1]) if rate >= 0.1)
                rows.append(("  %s's switches/s by thread (%.1f blocks/s)" % (mine, block_rate), split, float("nan"), "-"))
            pell = results["pellrec"]
            if pace == block_ms:
                peer = "parecord" if "parecord" in results else same
                rss_pell, rss_pa = median_of(pell, "rss"), median_of(results[peer], "rss")
                rows.append(("peak RSS, %s (pellrec / %s)" % (kind, peer), "%d KiB / %d KiB" % (rss_pell, rss_pa), rss_pell / max(1, rss_pa),
                             "<= %.2f (+1 MiB)" % ((rss_pa + 1024) / max(1, rss_pa))))
        if crowds["pellrec"]:
            pell, other = crowds["pellrec"], crowds[same]
            total_pell = median_of(pell, "cpu") + median_of(pell, "server")
            total_peer = median_of(other, "cpu") + median_of(other, "server")
            rows.append(("%d at once, CPU, client + server, %s, %d s each (pellrec / %s)" % (together, kind, seconds, same),
                         "%.3f s / %.3f s" % (total_pell, total_peer), total_pell / total_peer if total_peer else float("nan"), "<= 1.00"))
            rows.append(("  client alone (pellrec / %s)" % same, "%.3f s / %.3f s" % (median_of(pell, "cpu"), median_of(other, "cpu")),
                         median_of(pell, "cpu") / median_of(other, "cpu") if median_of(other, "cpu") else float("nan"), "-"))
            rows.append(("  server on their behalf (pellrec / %s)" % same,
                         "%.3f s / %.3f s" % (median_of(pell, "server"), median_of(other, "server")),
                         median_of(pell, "server") / median_of(other, "server") if median_of(other, "server") else float("nan"), "-"))
            rows.append(("%d at once, voluntary context switches (pellrec / %s)" % (together, same),
                         "%d / %d" % (median_of(pell, "switches"), median_of(other, "switches")),
                         median_of(pell, "switches") / max(1, median_of(other, "switches")), "<= 1.00"))
        if first:
            rows.append(("launch to first byte, %s, server posting every %.1f ms (pellrec / %s)" % (kind, pace, same),
                         "%.1f ms / %.1f ms" % first[:2], first[0] / first[1] if first[1] else float("nan"), "<= 1.00"))
            # A frame is a whole block, so the first comes a block after the stream runs at the soonest.
            rows.append(("  pellrec: launch to its start report (device open, stream running)", "%.1f ms" % first[2], float("nan"), "-"))
            rows.append(("  pellrec: start report to the first frame (a block is %.1f ms)" % block_ms, "%.1f ms" % first[3], float("nan"), "-"))

    if shutil.which("sox"):
        source = os.path.join(base, "in.wav")
        write_tone_wav(source, file_seconds)
        pell_conv = [args.pellrec, "record", "-q", "-D", "file:%s?speed=0" % source, "-o", os.path.join(base, "file.wav")]
        sox_conv = ["sox", source, "-r", "16000", "-b", "16", os.path.join(base, "sox.wav"), "remix", "1"]
        conv_pell, conv_sox, rss_pell, rss_sox = [], [], [], []
        for _ in range(runs):
            conv_sox.append(run_children(sox_conv))
            conv_pell.append(run_children(pell_conv))
            rss_sox.append(peak_rss_through_time(sox_conv))
            rss_pell.append(peak_rss_through_time(pell_conv))
        cpu_p, cpu_s = median_of(conv_pell, "cpu"), median_of(conv_sox, "cpu")
        rows.append(("file conversion CPU, launch to exit, %d s 44.1 kHz stereo to 16 kHz mono (pellrec / sox remix 1)" % file_seconds,
                     "%.3f s / %.3f s" % (cpu_p, cpu_s), cpu_p / cpu_s if cpu_s else float("nan"), "<= 0.60"))
        rows.append(("file conversion wall time (pellrec / sox)",
                     "%.3f s / %.3f s" % (median_of(conv_pell, "wall"), median_of(conv_sox, "wall")),
                     median_of(conv_pell, "wall") / median_of(conv_sox, "wall"), "-"))
        switches_p, switches_s = median_of(conv_pell, "switches"), median_of(conv_sox, "switches")
        # The goal is pellrec's own count, not a ratio: sox runs on one thread and hardly ever waits.
        rows.append(("file conversion voluntary switches (pellrec / sox)", "%d / %d" % (switches_p, switches_s),
                     switches_p / max(1, switches_s), "pellrec <= %d" % round(50 * file_seconds / 300)))
        if None in rss_pell + rss_sox:
            rows.append(("file conversion peak RSS (pellrec / sox)", "GNU time is not installed", float("nan"), "<= 2.00"))
        else:
            peak_p, peak_s = statistics.median(rss_pell), statistics.median(rss_sox)
            rows.append(("file conversion peak RSS (pellrec / sox)", "%d KiB / %d KiB" % (peak_p, peak_s), peak_p / max(1, peak_s), "<= 2.00"))
    else:
        rows.append(("file conversion (pellrec / sox)", "sox is not installed", float("nan"), "-"))
    shutil.rmtree(base, ignore_errors=True)

    print("capture cost, medians of %d run%s" % (runs, "" if runs == 1 else "s"))
    width = max(len(r[0]) for r in rows)
    figures_width = max(len(r[1]) for r in rows)
    print("| %-*s | %-*s | %7s | %-17s |" % (width, "measure", figures_width, "figures", "ratio", "goal"))
    print("|%s|%s|%s|%s|" % ("-" * (width + 2), "-" * (figures_width + 2), "-" * 9, "-" * 19))
    for name, figures, ratio, goal in rows:
        print("| %-*s | %-*s | %7s | %-17s |" % (width, name, figures_width, figures, "" if math.isnan(ratio) else "%.2f" % ratio, goal))
    return 0


if __name__ == "__main__":
    sys.exit(main())
