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
hyperfine time clang libclang-rt-14-dev clang-format
"

missing=""
for p in $PACKAGES; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    case "$status" in
        *"install ok installed"*) ;;
        *) missing="$missing $p" ;;
    esac
done

# The tests start their own TFTP servers on loopback; the packaged daemon,
# listening on every address, would take port 69 from them.
quiet_packaged_tftpd() {
    [ "$(id -u)" -eq 0 ] || return 0
    if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
        if systemctl is-enabled --quiet tftpd-hpa 2>/dev/null || systemctl is-active --quiet tftpd-hpa 2>/dev/null; then
            echo "Stopping and disabling the packaged tftpd-hpa service: the tests serve port 69 themselves."
            systemctl disable --now tftpd-hpa >/dev/null 2>&1 || true
        fi
    elif pgrep -x in.tftpd >/dev/null 2>&1; then
        echo "Stopping the packaged tftpd-hpa service: the tests serve port 69 themselves."
        service tftpd-hpa stop >/dev/null 2>&1 || true
        update-rc.d tftpd-hpa disable >/dev/null 2>&1 || true
    fi
}

if [ -z "$missing" ]; then
    quiet_packaged_tftpd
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
apt-get install -y -qq $missing
quiet_packaged_tftpd
