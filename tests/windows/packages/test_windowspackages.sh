#!/bin/sh
# The Windows packages as an operator gets them: cpack makes the zip and the
# installer of this build (a development build, so PELLMORE_DEV_KEY=1); the
# zip must hold both programs and the window's images in one folder; the
# installer, run silently under Wine, must put them in the chosen folder with
# a Start-menu entry and an uninstaller, and the uninstaller must take them
# away again. The installed pellmore-batch.exe must run.
#   test_windowspackages.sh SOURCE_DIR WINDOWS_BUILD_DIR
set -eu
source_dir=$1
build=$2
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

work=$(mktemp -d "${TMPDIR:-/tmp}/windowspackages.XXXXXX")
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="
cleanup() {
    [ -n "${KEEP:-}" ] && return
    wineserver -k 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# cpack into a folder of the test's own, so that the build's packages stay.
(cd "$build" && PELLMORE_DEV_KEY=1 cpack -B "$work/out" >"$work/cpack.log" 2>&1) ||
    { cat "$work/cpack.log" >&2; fail "cpack failed"; }
zip=$(ls "$work"/out/pellmore-*-win64.zip)
installer=$(ls "$work"/out/pellmore-*-win64.exe)
name=$(basename "$zip" .zip)

unzip -Z1 "$zip" | sort >"$work/zip.txt"
for file in Pellmore.exe pellmore-batch.exe images/logo.jpg images/pellmore.ico COPYRIGHT.txt README.md; do
    grep -qx "$name/$file" "$work/zip.txt" || fail "the zip lacks $name/$file: $(cat "$work/zip.txt")"
done
# Statically linked: no Qt or MinGW library has to travel with the programs.
! grep -qi '\.dll$' "$work/zip.txt" || fail "the zip holds DLLs"
# The installer is a 64-bit program (NSIS makes 32-bit ones unless told).
x86_64-w64-mingw32-objdump -f "$installer" | grep -q 'pei-x86-64' ||
    fail "the installer is not 64-bit: $(x86_64-w64-mingw32-objdump -f "$installer")"

cp -a "${PELLMORE_WINE_TEMPLATE:-${XDG_CACHE_HOME:-$HOME/.cache}/pellmore/wine-template}" "$WINEPREFIX" 2>/dev/null ||
    wine cmd /c exit >/dev/null 2>&1
drive="$WINEPREFIX/drive_c"
# /D must come last and unquoted: Wine would quote a path with a blank.
wine "$installer" /S /D='C:\Pellmore' >"$work/install.log" 2>&1 || fail "the installer failed: $(cat "$work/install.log")"
wineserver -w
for file in Pellmore.exe pellmore-batch.exe images/logo.jpg Uninstall.exe; do
    [ -f "$drive/Pellmore/$file" ] || fail "not installed: $file"
done
link=$(find "$drive" -name 'Pellmore.lnk' | head -1)
[ -n "$link" ] || fail "no Start-menu entry"
# The shortcut names the window's program; its working folder is the installation.
strings -el "$link" | grep -qi 'Pellmore' || fail "the Start-menu entry does not point into the installation"
wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Pellmore' >"$work/reg.txt" 2>&1 ||
    fail "no uninstall entry in the registry: $(cat "$work/reg.txt")"

wine "C:\\Pellmore\\pellmore-batch.exe" --version >"$work/version.txt" 2>&1 || true
grep -q 'Signing key SHA-256' "$work/version.txt" || fail "the installed pellmore-batch.exe does not run: $(cat "$work/version.txt")"

wine "C:\\Pellmore\\Uninstall.exe" /S '_?=C:\Pellmore' >"$work/uninstall.log" 2>&1 || true
wineserver -w
[ ! -e "$drive/Pellmore/Pellmore.exe" ] || fail "the uninstaller left Pellmore.exe"
[ ! -e "$drive/Pellmore/pellmore-batch.exe" ] || fail "the uninstaller left pellmore-batch.exe"
[ -z "$(find "$drive" -name 'Pellmore.lnk')" ] || fail "the uninstaller left the Start-menu entry"
echo "PASS: $(basename "$zip") and $(basename "$installer")"
