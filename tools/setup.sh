#!/bin/sh
# Installs the Debian 12 packages the build, the tests and the tools need.
# As root it installs what is missing; otherwise it prints the apt-get line.
set -eu

PACKAGES="
build-essential cmake make pkg-config
qtbase5-dev qtbase5-dev-tools qt5-qmake libqt5svg5
libcrypto++-dev libxlsxwriter-dev
iputils-ping tftpd-hpa tftp-hpa
python3 python3-openpyxl openssl
xvfb xauth x11-apps imagemagick fonts-wqy-microhei
hyperfine clang libclang-rt-14-dev clang-format
"

missing=""
for p in $PACKAGES; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    case "$status" in
        *"install ok installed"*) ;;
        *) missing="$missing $p" ;;
    esac
done

if [ -z "$missing" ]; then
    exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
    echo "Missing Debian packages. Install them with:" >&2
    echo "  sudo apt-get update && sudo apt-get install -y$missing" >&2
    exit 1
fi

echo "Installing:$missing"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends $missing
# The tests start their own TFTP servers on loopback; the packaged daemon,
# listening on every address, would take port 69 from them.
if command -v service >/dev/null 2>&1; then
    service tftpd-hpa stop >/dev/null 2>&1 || true
fi
