"""A private PulseAudio server, for the tests and the benchmark: a null sink whose monitor is the
default source, optionally with a sine playing into it."""
import os
import signal
import subprocess
import time


class PulseServer:
    """A private PulseAudio server with a sink whose monitor is a source to record."""

    def __init__(self, directory, sine_hz=None):
        self.dir = directory
        self.socket = directory / "native"
        env = {**os.environ, "HOME": str(directory), "XDG_RUNTIME_DIR": str(directory / "runtime"),
               "XDG_CONFIG_HOME": str(directory / "config"), "XDG_STATE_HOME": str(directory / "state"),
               "PULSE_COOKIE": str(directory / "cookie")}
        (directory / "runtime").mkdir(mode=0o700)
        script = directory / "server.pa"
        script.write_text(f"load-module module-native-protocol-unix socket={self.socket} auth-anonymous=1\n"
                          "load-module module-null-sink sink_name=capture rate=48000\n"
                          "set-default-source capture.monitor\n" +
                          (f"load-module module-sine sink=capture frequency={sine_hz}\n" if sine_hz else ""))
        self.env = {"PULSE_SERVER": f"unix:{self.socket}", "PULSE_COOKIE": str(directory / "cookie")}
        self.process = subprocess.Popen(["pulseaudio", "-n", "-F", str(script), "--daemonize=no", "--exit-idle-time=-1",
                                         "--use-pid-file=no", "--realtime=no", "--high-priority=no", "--system=false"],
                                        env=env, stdout=subprocess.DEVNULL, stderr=open(directory / "server.log", "w"))
        deadline = time.monotonic() + 10
        while not self.socket.exists():
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"the PulseAudio server did not start: {(directory / 'server.log').read_text()}")
            time.sleep(0.02)

    def kill(self):
        self.process.send_signal(signal.SIGKILL)
        self.process.wait()
