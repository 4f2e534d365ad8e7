#!/bin/sh
# Installs the Debian 12 packages that a make target needs, and nothing more:
#   tools/setup.sh run    building the program and running its window (make run)
#   tools/setup.sh package  adds what makes and checks the Debian packages
#                         (make package)
#   tools/setup.sh test [BUILD_DIR]
#                         adds the tools of the tests, the picture, the fuzzer
#                         and the benchmarks (make test, screenshot, fuzz, ...),
#                         and those of make package, which a test runs, and
#                         unpacks atftpd into BUILD_DIR/atftpd (default build)
#   tools/setup.sh windows  adds the cross-compiler and what the Windows
#                         executables are built from and tried with (make windows)
# As root it installs what is missing; otherwise it prints the apt-get line.
# It never starts, stops, disables or signals a service or process: the tests
# run in network namespaces of their own and share no port with the machine.
set -eu

# libsnmp-dev: the device simulator's SNMP agents encode and decode with net-snmp.
RUN_PACKAGES="
build-essential cmake make pkg-config
qtbase5-dev qtbase5-dev-tools qt5-qmake
libcrypto++-dev libxlsxwriter-dev libsnmp-dev
iputils-ping fonts-wqy-microhei
"

# dpkg-shlibdeps (dpkg-dev) finds the packages' dependencies, ImageMagick
# scales the icon, gzip packs the manual pages; the rest checks the result.
PACKAGE_PACKAGES="
dpkg-dev gzip imagemagick
lintian appstream desktop-file-utils man-db
"

# snmp: snmpget reads the simulated devices' firmware versions. procps: the
# rollout playbook's site hosts look for a run still ending with pgrep.
TEST_PACKAGES="
util-linux iproute2 snmp
tftpd-hpa tftp-hpa atftp libwrap0 snmpd
python3 python3-openpyxl openssl ansible-core procps
xvfb xauth x11-apps imagemagick
hyperfine time clang libclang-rt-14-dev clang-format
"

# The MinGW-w64 compiler with POSIX threads (std::thread, std::mutex), its
# zlib, dpkg-dev for `apt-get source` (tools/windows-deps.sh), perl for
# OpenSSL's configure, NSIS for installers, and Wine, whose command is `wine`.
# The tests under Wine add unzip (the zip's contents), tmux (a console for the
# password prompt and the live line) and the fonts linked into the window's
# Wine prefix.
WINDOWS_PACKAGES="
g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools
libz-mingw-w64-dev dpkg-dev patch perl xz-utils util-linux
nsis wine wine64
unzip tmux fonts-liberation fonts-dejavu-core
"

case "${1:-run}" in
    run) packages=$RUN_PACKAGES ;;
    package) packages="$RUN_PACKAGES $PACKAGE_PACKAGES" ;;
    test) packages="$RUN_PACKAGES $PACKAGE_PACKAGES $TEST_PACKAGES" ;;
    windows) packages="$RUN_PACKAGES $WINDOWS_PACKAGES" ;;
    *)
        echo "usage: $0 [run|package|test|windows]" >&2
        exit 2
        ;;
esac

missing=""
for p in $packages; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    case "$status" in
        *"install ok installed"*) ;;
        *) missing="$missing $p" ;;
    esac
done

if [ -n "$missing" ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing Debian packages. Install them with:" >&2
        echo "  sudo apt-get update && sudo apt-get install -y$missing" >&2
        exit 1
    fi
    echo "Installing:$missing"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq $missing
fi

# atftpd would remove tftpd-hpa if installed (libwrap0 above is what it links).
if [ "${1:-run}" = test ]; then
    sh "$(dirname "$0")/unpack-atftpd.sh" "${2:-build}/atftpd"
fi
