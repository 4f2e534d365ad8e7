#!/bin/sh
# The longest stall of the window's event loop from a press of Upgrade to the
# first device's start, with a 256 MiB "UPGRADE SAFELY" package against a 1 MiB
# one measured in the same run (target: both under 100 ms). On a virtual X
# display when xvfb-run is there, as the window is used; offscreen otherwise.
# The device is a loopback address that a stand-in ping never answers: nothing
# is sent. ROUNDS=5 by default; LARGE_MIB=256.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build}
rounds=${ROUNDS:-5}
large_mib=${LARGE_MIB:-256}
# BUILD_DIR names a build that is already there; by default `make build` makes build/.
[ -n "${BUILD_DIR:-}" ] || make -C "$root" build >/dev/null
sign=$build/tools/pellmore-sign

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
package() {
    head -c "$(($2 * 1024 * 1024))" /dev/urandom > "$work/$1.img"
    "$sign" --key "$root/keys/dev-signing-key.pem" --trailer "&BENCH&$2M&" --chip 1 \
        --output "$work/$1.bin" "$work/$1.img"
    rm "$work/$1.img"
}
package small 1
package large "$large_mib"

# The run journals go to the work folder, not the home folder.
export XDG_DATA_HOME="$work/data"
# The run's own info lines would only interleave with the figures.
export QT_LOGGING_RULES="pellmore.*.info=false"
bench="$build/bench/window-stall/window-stall"
if command -v xvfb-run >/dev/null; then
    xvfb-run -a -s "-screen 0 1280x800x24" "$bench" -platform xcb "$work/small.bin" "$work/large.bin" "$rounds"
else
    "$bench" -platform offscreen "$work/small.bin" "$work/large.bin" "$rounds"
fi
