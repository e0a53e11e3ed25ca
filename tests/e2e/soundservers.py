"""Real sound servers of the test's own: PulseAudio with a null sink, and
PipeWire as a desktop runs it, each recorded from its sink's monitor; and a
watch for stalls of the whole machine, to tell its breaks from the program's.
"""
import glob
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from ptyrun import DEADLINE, end_process


class StallWatch:
    """Stalls of the whole machine, as a thread above every normal one sees
    them: it asks for SCHED_FIFO 50 for itself, sleeps 2 ms at a time and
    keeps [when it was due, how late it woke] for every wake-up more than
    5 ms late. A virtual machine that the host holds still stalls every
    thread alike, which a thread's own wait for a CPU doesn't show.

    `realtime` (known once stopped) says whether it ran real-time: a watch
    that didn't is kept off the CPU by any busy process, and sees its own
    lateness, not the machine's; its stalls are no evidence of anything.

    It never outlives its test: stop() it in a finally (or use it as a
    context manager), and should the test's process die first, the watch is
    ended with it (PR_SET_PDEATHSIG)."""

    SCRIPT = """
import ctypes, json, os, signal, sys, time
ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
if os.getppid() != int(sys.argv[1]):
    sys.exit(0)
try:
    os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(50))
except OSError:
    pass
realtime = os.sched_getscheduler(0) == os.SCHED_FIFO
stalls = []
signal.signal(signal.SIGTERM, lambda *_: (print(json.dumps({"realtime": realtime, "stalls": stalls})),
                                          sys.exit(0)))
due = time.monotonic()
while True:
    due += 0.002
    left = due - time.monotonic()
    if left > 0:
        time.sleep(left)
    late = time.monotonic() - due
    if late > 0.005:
        stalls.append([due, late])
        due = time.monotonic()
"""

    def __init__(self):
        self.realtime = False
        self.stalls = None
        self.proc = subprocess.Popen([sys.executable, "-c", self.SCRIPT, str(os.getpid())], stdout=subprocess.PIPE)

    def stop(self):
        """The stalls seen, [CLOCK_MONOTONIC seconds due, seconds late]; the
        same again when called again."""
        if self.stalls is not None:
            return self.stalls
        self.stalls = []
        try:
            self.proc.terminate()
            out, _ = self.proc.communicate(timeout=DEADLINE)
        except BaseException:
            self.proc.kill()
            self.proc.communicate()
            raise
        said = json.loads(out) if out else {"realtime": False, "stalls": []}
        self.realtime = said["realtime"]
        self.stalls = said["stalls"]
        return self.stalls

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class PulseServer:
    """A private PulseAudio server with one null sink, "out" (44100 Hz, s16le,
    stereo), whose monitor gives back exactly what was played. `rc` is the
    .asoundrc that makes ALSA's default PCM play to it; `env` is the
    environment for its own clients (parec, pactl)."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="fivesine-pulse-")
        runtime = os.path.join(self.dir, "run")
        os.mkdir(runtime, 0o700)
        self.socket = os.path.join(self.dir, "native")
        script = os.path.join(self.dir, "server.pa")
        with open(script, "w") as f:
            f.write("load-module module-native-protocol-unix socket=%s auth-anonymous=1\n"
                    "load-module module-null-sink sink_name=out rate=44100 format=s16le channels=2\n"
                    "set-default-sink out\n" % self.socket)
        self.script = script
        self.server_env = dict(os.environ, XDG_RUNTIME_DIR=runtime, HOME=self.dir)
        self.env = dict(self.server_env, PULSE_SERVER="unix:" + self.socket)
        self.rc = ('pcm.!default { type pulse server "unix:%s" hint { show on description "pulse" } }\n'
                   'ctl.!default { type pulse server "unix:%s" }\n' % (self.socket, self.socket))
        self.start()

    def start(self):
        """Starts the server, again after kill() if need be, on the same socket."""
        if os.path.exists(self.socket):
            os.unlink(self.socket)
        log = os.path.join(self.dir, "server.log")
        with open(log, "wb") as f:
            self.proc = subprocess.Popen(["pulseaudio", "-n", "-F", self.script, "--daemonize=no",
                                          "--exit-idle-time=-1"],
                                         env=self.server_env, stdout=subprocess.DEVNULL, stderr=f)
        deadline = time.monotonic() + DEADLINE
        while not os.path.exists(self.socket):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                with open(log, "rb") as f:
                    said = f.read().decode(errors="replace")
                self.stop()
                raise RuntimeError("PulseAudio did not start: " + said)
            time.sleep(0.05)

    def record(self, path):
        """Records the sink's monitor into `path` (raw s16le stereo at 44100)
        with parec, returning its process once the first bytes are in; end it
        with end_process(proc, signal.SIGINT). Straight into a file, so that a recording beside
        CPU-bound processes never waits on a reader of ours (bench/recording.py
        keeps every read's arrival time, for measuring, through a pipe)."""
        with open(path, "wb") as out:
            proc = subprocess.Popen(["parec", "-d", "out.monitor", "--raw", "--format=s16le", "--rate=44100",
                                     "--channels=2"], env=self.env, stdout=out, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + DEADLINE
        while os.path.getsize(path) == 0:
            if time.monotonic() > deadline or proc.poll() is not None:
                end_process(proc, signal.SIGINT)
                raise RuntimeError("parec recorded nothing from out.monitor within %d s" % DEADLINE)
            time.sleep(0.01)
        return proc

    def kill(self):
        """Ends the server at once, as a crash would."""
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()

    def stop(self):
        self.kill()
        shutil.rmtree(self.dir, ignore_errors=True)


# PipeWire's own ALSA plugin. Debian's pipewire-alsa conflicts with the
# pulseaudio package the other tests need, so the tests take the library from
# that package unpacked in a folder of the project's: tests/CMakeLists.txt
# passes its path, else it is looked for in build-deps/.
PW_ALSA_PLUGIN = os.environ.get("FIVESINE_PW_ALSA_PLUGIN") or next(iter(glob.glob(os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "../../build-deps/pipewire-alsa/usr/lib/*/alsa-lib",
    "libasound_module_pcm_pipewire.so"))), "libasound_module_pcm_pipewire.so")

PIPEWIRE_CONF = """context.properties = {
    default.clock.rate = %(rate)d
    default.clock.allowed-rates = [ %(rate)d ]
}
context.objects = [
%(sinks)s]
"""
NULL_SINK = """    { factory = adapter
      args = { factory.name = support.null-audio-sink node.name = %s media.class = Audio/Sink object.linger = true
               audio.rate = %d audio.channels = 2 audio.position = [ FL FR ]%s } }
"""


def pipewire_conf(sinks, rate):
    """The server's configuration, its graph at `rate` Hz, with a null sink at
    that rate for each (node.name, node.description or None) of `sinks`. With
    more than one, the session manager is told to prefer the first as the
    default (priority.session)."""
    entries = ""
    for i, (name, description) in enumerate(sinks):
        extra = ""
        if description is not None:
            extra += ' node.description = "%s"' % description
        if len(sinks) > 1:
            extra += " priority.session = %d" % (2000 - i)
        entries += NULL_SINK % (name, rate, extra)
    return PIPEWIRE_CONF % {"rate": rate, "sinks": entries}


class PipeWireServer:
    """A private PipeWire as a desktop runs it, but with no systemd and no
    session: `pipewire`, then `wireplumber` on a D-Bus session bus of its own,
    then `pipewire-pulse`, every file in one temporary folder. The graph runs
    at `rate` Hz, 44100 unless given, so nothing is resampled, with one null
    sink, "cap" (stereo, at that rate), whose monitor recorded through
    pipewire-pulse at that rate gives back exactly what was played.

    `env` is the environment the program and the server's clients (parec,
    pw-top, pw-metadata) need on top of their own; `rc` the .asoundrc that
    makes ALSA's default PipeWire's own plugin, `pulse_rc` one that makes it
    the pulse plugin to pipewire-pulse.

    `sinks` ([(node.name, node.description or None)]) puts other null sinks
    in place of "cap", all alike; the first is the default sink."""

    def __init__(self, sinks=(("cap", None),), rate=44100):
        self.sinks = list(sinks)
        self.rate = rate
        self.dir = tempfile.mkdtemp(prefix="fivesine-pipewire-")
        self.runtime = os.path.join(self.dir, "run")
        os.mkdir(self.runtime, 0o700)
        config = os.path.join(self.dir, "config")
        os.makedirs(os.path.join(config, "pipewire", "pipewire.conf.d"))
        with open(os.path.join(config, "pipewire", "pipewire.conf.d", "fivesine.conf"), "w") as f:
            f.write(pipewire_conf(self.sinks, rate))
        home = os.path.join(self.dir, "home")
        state = os.path.join(self.dir, "state")
        os.mkdir(home)
        os.mkdir(state)
        self.socket = os.path.join(self.runtime, "pulse", "native")
        bus = "unix:path=" + os.path.join(self.dir, "bus")
        clean = {k: v for k, v in os.environ.items()
                 if not k.startswith(("PIPEWIRE_", "PULSE_", "DBUS_", "XDG_")) and
                 k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        self.env = {"XDG_RUNTIME_DIR": self.runtime, "PULSE_SERVER": "unix:" + self.socket}
        self.server_env = dict(clean, HOME=home, XDG_CONFIG_HOME=config, XDG_STATE_HOME=state,
                               DBUS_SESSION_BUS_ADDRESS=bus, **self.env)
        self.rc = self._asoundrc("pipewire", 'pcm.!default { type pipewire hint { show on description "pipewire" } }\n')
        self.pulse_rc = self._asoundrc("pulse", 'pcm.!default { type pulse server "unix:%s" '
                                                'hint { show on description "pipewire-pulse" } }\n' % self.socket)
        self.log = open(os.path.join(self.dir, "servers.log"), "wb")
        self.procs = []
        try:
            self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus],
                                        env=self.server_env, stdout=subprocess.DEVNULL, stderr=self.log)
            self.start()
        except BaseException:
            self.stop()
            raise

    def _asoundrc(self, name, default):
        """An .asoundrc whose default PCM is `default`. Debian's pulseaudio
        package hooks in a pulse default whenever a pulse server answers, after
        ~/.asoundrc is read; so the default is in a file of its own that the
        .asoundrc loads again, last."""
        path = os.path.join(self.dir, "%s-default.conf" % name)
        with open(path, "w") as f:
            f.write(default)
        return ('pcm_type.pipewire { lib "%s" }\n'
                '@hooks.1 { func load files [ "%s" ] errors false }\n' % (PW_ALSA_PLUGIN, path))

    def _daemon(self, program):
        self.procs.append(subprocess.Popen([program], env=self.server_env, stdout=subprocess.DEVNULL,
                                           stderr=self.log))

    def _wait(self, what, ready):
        deadline = time.monotonic() + DEADLINE
        while not ready():
            ended = [p.args[0] for p in self.procs if p.poll() is not None]
            if ended or time.monotonic() > deadline:
                self.log.flush()
                with open(self.log.name, "rb") as f:
                    said = f.read().decode(errors="replace")[-2000:]
                raise RuntimeError("%s: %s; %s" % (what, "%s ended" % ended if ended else "timed out", said))
            time.sleep(0.05)

    def default_sink(self):
        """The node.name of the default sink the session manager chose, or
        None."""
        out = subprocess.run(["pw-metadata", "-n", "default", "0", "default.audio.sink"],
                             env=self.client_env(), capture_output=True, timeout=DEADLINE).stdout.decode()
        found = re.search(r"value:'(\{.*\})'", out)
        return json.loads(found.group(1)).get("name") if found else None

    def choose_default_sink(self, name):
        """Makes the sink `name` the default, as a desktop's settings do (the
        user's choice, which the session manager follows), and waits until
        the session manager has."""
        subprocess.run(["pw-metadata", "-n", "default", "0", "default.configured.audio.sink",
                        json.dumps({"name": name}), "Spa:String:JSON"],
                       env=self.client_env(), check=True, capture_output=True, timeout=DEADLINE)
        self._wait("the session manager did not follow the default sink to %s" % name,
                   lambda: self.default_sink() == name)

    def _default_sink_set(self):
        return self.default_sink() == self.sinks[0][0]

    def client_env(self):
        return dict(self.server_env)

    def alsa_default_key(self):
        """The driver menu's key for ALSA's default PCM (the plugin of `rc`
        or `pulse_rc`), which follows the server's sinks."""
        return b"%d" % (len(self.sinks) + 1)

    def force_quantum(self, quantum):
        """Forces the graph's quantum to `quantum` frames from now on, as a
        pro-audio tool does."""
        subprocess.run(["pw-metadata", "-n", "settings", "0", "clock.force-quantum", str(quantum)],
                       env=self.client_env(), check=True, capture_output=True, timeout=DEADLINE)

    def start(self):
        """Starts the three daemons, again after kill() if need be, and waits
        until the session manager has made the first sink the default and
        pipewire-pulse answers."""
        for path in (os.path.join(self.runtime, "pipewire-0"), self.socket):
            if os.path.exists(path):
                os.unlink(path)
        self._daemon("pipewire")
        self._wait("pipewire did not start", lambda: os.path.exists(os.path.join(self.runtime, "pipewire-0")))
        self._daemon("wireplumber")
        self._wait("wireplumber set no default sink", self._default_sink_set)
        self._daemon("pipewire-pulse")
        self._wait("pipewire-pulse did not start", lambda: os.path.exists(self.socket))

    def kill(self):
        """Ends the graph at once, as a crash would: pipewire with SIGKILL, then
        the session manager and the pulse server it leaves behind."""
        for proc in self.procs:
            end_process(proc, signal.SIGKILL if proc.args[0] == "pipewire" else signal.SIGTERM)
        self.procs = []

    def stop(self):
        self.kill()
        if getattr(self, "bus", None):
            end_process(self.bus)
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)
