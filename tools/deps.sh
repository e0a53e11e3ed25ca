#!/bin/sh
# Installs the Debian packages fivesine needs that are missing, on Debian 12
# (bookworm) and Debian 13 (trixie).
#   tools/deps.sh run    what building and running needs
#   tools/deps.sh test   that, plus what the tests and benchmarks need, and
#                        PipeWire's ALSA plugin unpacked into build-deps/
# As root the packages are installed; otherwise the one apt-get line to run
# is printed and the script fails.
set -eu

top=$(cd "$(dirname "$0")/.." && pwd)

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

# Building and running: the tool chain, SDL 1.2, ALSA, Xlib, libxcb,
# libsystemd (sd-bus, to ask RealtimeKit for a real-time thread) and SLEEF
# (vector sines; libsleef-dev on both releases), libpipewire (the native
# PipeWire output). pkgconf gives the pkg-config command on both releases (pkg-config is its transitional name on Debian 13).
run_packages() {
  echo "cmake make g++ pkgconf $(sdl_dev) libasound2-dev libx11-dev libxcb1-dev libsystemd-dev libsleef-dev libpipewire-0.3-dev"
}

# Testing, on top: GoogleTest and Google Benchmark; python3 for the end-to-end
# tests; groff-base renders the manual page; xvfb, x11-apps (xwd, xlogo) and
# x11-utils (xwininfo, xkill) for the window; pulseaudio, pulseaudio-utils
# (parec) and the ALSA plugins (libasound2-plugins) for a real PulseAudio
# server; pipewire, pipewire-bin (pw-metadata, pw-top), wireplumber and
# pipewire-pulse for a real PipeWire server, wireplumber on a session bus of
# its own (dbus-daemon), whose ALSA plugin comes unpacked (below) since the
# pipewire-alsa package conflicts with pulseaudio, and tmux to read pw-top's
# screen; clang and the default clang's run-time libraries (libclang-rt-dev:
# libFuzzer) for the fuzzer; for real-time scheduling a private system bus (dbus-daemon,
# dbus-bin's dbus-send) with polkitd and RealtimeKit (rtkit) on it, and
# util-linux's setpriv, prlimit, unshare and chrt with mount. The shells
# (dash, bash) are essential packages, on every Debian system.
test_packages() {
  echo "$(run_packages) libgtest-dev libbenchmark-dev python3 groff-base xvfb x11-apps x11-utils" \
       "pulseaudio pulseaudio-utils libasound2-plugins pipewire pipewire-bin wireplumber pipewire-pulse tmux" \
       "clang libclang-rt-dev dbus-daemon dbus-bin polkitd rtkit util-linux mount"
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
[ "$what" = test ] || exit 0

# PipeWire's ALSA plugin, for the tests that play through it, taken from the
# pipewire-alsa package without installing it: unpacked into
# build-deps/pipewire-alsa/, at the installed pipewire's version (the plugin
# must match libpipewire), and fetched again only when that version changed.
plugin_dir=$top/build-deps/pipewire-alsa
version=$(dpkg-query -W -f='${Version}' pipewire)
if [ "$(cat "$plugin_dir/VERSION" 2>/dev/null)" = "$version" ] &&
   [ -n "$(find "$plugin_dir" -name libasound_module_pcm_pipewire.so)" ]; then
  exit 0
fi
echo "Fetching PipeWire's ALSA plugin (pipewire-alsa $version) into build-deps/pipewire-alsa/"
fetch=$(mktemp -d)
trap 'rm -rf "$fetch"' EXIT
# As root, apt fetches as its own user, who must be able to write there.
[ "$(id -u)" -ne 0 ] || ! id _apt >/dev/null 2>&1 || chown _apt "$fetch"
download() { (cd "$fetch" && apt-get download -qq "pipewire-alsa=$version"); }
if ! download; then
  # Lists older than the installed pipewire: fetch them and try once more.
  if [ "$(id -u)" -eq 0 ] && apt-get update -qq && download; then :; else
    echo "pipewire-alsa $version, to match the installed pipewire, could not be fetched."
    echo "Bring PipeWire up to the archive's version, then run this again:"
    echo "  sudo apt-get update && sudo apt-get install pipewire pipewire-bin wireplumber pipewire-pulse"
    exit 1
  fi
fi
mkdir -p "$top/build-deps"
rm -rf "$plugin_dir.new"
dpkg-deb -x "$fetch"/pipewire-alsa_*.deb "$plugin_dir.new"
echo "$version" > "$plugin_dir.new/VERSION"
if [ -z "$(find "$plugin_dir.new" -name libasound_module_pcm_pipewire.so)" ]; then
  echo "pipewire-alsa $version holds no libasound_module_pcm_pipewire.so" >&2
  exit 1
fi
rm -rf "$plugin_dir"
mv "$plugin_dir.new" "$plugin_dir"
