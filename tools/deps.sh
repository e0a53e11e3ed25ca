#!/bin/sh
# Installs the Debian packages fivesine needs that are missing.
#   tools/deps.sh run    what building and running needs
#   tools/deps.sh test   that, plus what the tests and benchmarks need
# As root the packages are installed; otherwise the one apt-get line to run
# is printed and the script fails.
set -eu

# Building and running: the tool chain, SDL 1.2 (sdl12-compat), ALSA, Xlib,
# sd-bus (libsystemd-dev) to ask RealtimeKit for real-time scheduling.
run="cmake make g++ pkg-config libsdl1.2-compat-dev libasound2-dev libx11-dev libsystemd-dev"
# Testing, on top: GoogleTest and Google Benchmark; python3 for the end-to-end
# tests; groff-base renders the manual page; xvfb, x11-apps (xwd, xlogo) and
# x11-utils (xwininfo, xkill) for the window; pulseaudio, pulseaudio-utils
# (parec) and the ALSA plugins (libasound2-plugins) for a real sound server; clang and its run-time
# libraries (libclang-rt-14-dev) for the fuzzer; for real-time scheduling a
# private system bus (dbus-daemon, dbus-bin's dbus-send) with polkitd and
# RealtimeKit (rtkit) on it, and util-linux's setpriv, prlimit, unshare and
# chrt with mount; PipeWire (pipewire, wireplumber, pipewire-pulse,
# pipewire-bin's pw-metadata and pw-top) and tmux to read pw-top's screen. The shells (dash, bash) are essential packages, on every
# Debian system.
test="$run libgtest-dev libbenchmark-dev python3 groff-base xvfb x11-apps x11-utils pulseaudio pulseaudio-utils libasound2-plugins clang libclang-rt-14-dev dbus-daemon dbus-bin polkitd rtkit util-linux mount pipewire wireplumber pipewire-pulse pipewire-bin tmux"

case "${1:-run}" in
  run) wanted=$run ;;
  test) wanted=$test ;;
  *) echo "usage: $0 run|test" >&2; exit 2 ;;
esac

missing=
for p in $wanted; do
  if ! dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "Installing:$missing"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing
else
  echo "Missing packages. Run:"
  echo "  sudo apt-get install$missing"
  exit 1
fi
