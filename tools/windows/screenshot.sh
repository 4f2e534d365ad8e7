#!/bin/sh
# docs/screenshot-windows.png: the Windows window (build-win's Pellmore-driven.exe)
# under Wine on a virtual X display, halfway through the demo's "UPGRADE SAFELY"
# run against simulated devices, in a network namespace of its own. The Windows
# counterpart of `make screenshot`.
#   tools/windows/screenshot.sh [PICTURE]
# WIN_BUILD_DIR (default build-win) is the Windows build, BUILD_DIR (default
# build) the Linux build whose pellmore-devsim and pellmore-sign it uses.
set -eu

root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
win_build=${WIN_BUILD_DIR:-build-win}
build=${BUILD_DIR:-build}
picture=${1:-docs/screenshot-windows.png}

cmake --build "$win_build" --target Pellmore-driven
cmake --build "$build" --target pellmore-devsim pellmore-sign
python=/usr/bin/python3
[ -x "$python" ] || python=python3
exec tools/netns-run xvfb-run -a -s "-screen 0 1280x800x24" "$python" tools/windows/windowsession.py \
    --program "$win_build/tests/windows/window/Pellmore-driven.exe" --linux-build "$build" --screenshot "$picture"
