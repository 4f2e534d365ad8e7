#!/bin/sh
# Times the refresh ticks of the three address tables with 65,536 addresses on
# the offscreen platform, then a table of 10,000 recorded devices with tool
# tips. Targets: an unchanged tick under 16 ms (one frame), a tick that shows a
# new list (or one more device) under 250 ms. The last line compares both ticks
# with a table refreshed cell by cell without growing in one step, measured in
# the same run.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
make -C "$root" build >/dev/null
exec "$root/build/bench/table-refresh/table-refresh" -platform offscreen "$@"
