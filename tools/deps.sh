#!/bin/sh
# Installs the Debian packages fivesine needs that are missing, on Debian 12
# (bookworm) and Debian 13 (trixie).
#   tools/deps.sh run    what building and running needs
#   tools/deps.sh test   that, plus what the tests and benchmarks need
# As root the packages are installed; otherwise the one apt-get line to run
# is printed and the script fails.
set -eu

# SDL 1.2 is sdl12-compat, the SDL 1.2 API over SDL2. Debian 12 ships it as
# libsdl1.2-compat-dev, beside the old SDL 1.2.15 that is libsdl1.2-dev there;
# Debian 13 ships it as libsdl1.2-dev, with libsdl1.2-compat-dev a transitional
# package. The archive's lists say which libsdl1.2-dev this is; without lists
# (never updated), the release does.
sdl_dev() {
  if source=$(apt-cache show --no-all-versions libsdl1.2-dev 2>/dev/null | grep -m1 '^Source:'); then
    case $source in
      "Source: sdl12-compat"|"Source: sdl12-compat "*) echo libsdl1.2-dev ;;
      *) echo libsdl1.2-compat-dev ;;
    esac
  elif [ "$(. /etc/os-release && echo "${VERSION_ID:-}")" = 12 ]; then
    echo libsdl1.2-compat-dev
  else
    echo libsdl1.2-dev
  fi
}

# Building and running: the tool chain, SDL 1.2, ALSA, Xlib and libsystemd
# (sd-bus, to ask RealtimeKit for a real-time thread). pkgconf gives the
# pkg-config command on both releases (pkg-config is its transitional name on
# Debian 13).
run_packages() {
  echo "cmake make g++ pkgconf $(sdl_dev) libasound2-dev libx11-dev libsystemd-dev"
}

# Testing, on top: GoogleTest and Google Benchmark; python3 for the end-to-end
# tests; groff-base renders the manual page; xvfb, x11-apps (xwd, xlogo) and
# x11-utils (xwininfo, xkill) for the window; pulseaudio, pulseaudio-utils
# (parec) and the ALSA plugins (libasound2-plugins) for a real PulseAudio
# server; clang and the default clang's run-time libraries (libclang-rt-dev:
# libFuzzer) for the fuzzer; for real-time scheduling a private system bus
# (dbus-daemon, dbus-bin's dbus-send) with polkitd and RealtimeKit (rtkit) on
# it, and util-linux's setpriv, prlimit, unshare and chrt with mount. The
# shells (dash, bash) are essential packages, on every Debian system.
test_packages() {
  echo "$(run_packages) libgtest-dev libbenchmark-dev python3 groff-base xvfb x11-apps x11-utils" \
       "pulseaudio pulseaudio-utils libasound2-plugins clang libclang-rt-dev" \
       "dbus-daemon dbus-bin polkitd rtkit util-linux mount"
}

case "${1:-run}" in
  run|test) what=${1:-run} ;;
  *) echo "usage: $0 run|test" >&2; exit 2 ;;
esac

missing() {
  for p in $("${what}_packages"); do
    if ! dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
      printf ' %s' "$p"
    fi
  done
}

absent=$(missing)
if [ -n "$absent" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages. Run:"
    echo "  sudo apt-get install$absent"
    exit 1
  fi
  apt-get update -qq
  absent=$(missing)  # the names again, from the lists just fetched
  echo "Installing:$absent"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $absent
fi
