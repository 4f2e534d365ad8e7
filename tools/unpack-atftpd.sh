#!/bin/sh
# Unpacks Debian's atftpd into DIR without installing it. In Debian atftpd and
# tftpd-hpa conflict (installing one removes the other), and the tests need
# both as peers: they run DIR/usr/sbin/atftpd themselves, in a network
# namespace of their own. Does nothing when DIR already holds it.
#   tools/unpack-atftpd.sh DIR
set -eu

if [ "$#" -ne 1 ]; then
    echo "usage: $0 DIR" >&2
    exit 2
fi
dir=$1
[ -x "$dir/usr/sbin/atftpd" ] && exit 0

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
download() {
    (cd "$work" && apt-get download atftpd) >"$work/log" 2>&1
}
# apt-get download needs the package lists; a fresh machine may have none yet.
if ! download; then
    if [ "$(id -u)" -ne 0 ]; then
        cat "$work/log" >&2
        echo "unpack-atftpd: 'apt-get download atftpd' failed; run 'sudo apt-get update' and try again" >&2
        exit 1
    fi
    apt-get update -qq
    if ! download; then
        cat "$work/log" >&2
        exit 1
    fi
fi
mkdir -p "$dir"
dpkg-deb -x "$work"/atftpd_*.deb "$dir"
echo "atftpd unpacked into $dir (not installed)"
