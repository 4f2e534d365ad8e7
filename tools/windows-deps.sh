#!/bin/bash
# Builds the libraries that the Windows executables link, for 64-bit Windows
# with Debian's MinGW-w64, from Debian's own source packages, once:
#
#   tools/windows-deps.sh             builds what is missing, prints the folder
#   tools/windows-deps.sh PART...     builds only these parts (qtbase cryptopp
#                                     xlsxwriter openssl netsnmp)
#   tools/windows-deps.sh --print-dir prints the folder, builds nothing
#
# The folder is ${PELLMORE_WINDOWS_CACHE:-${XDG_CACHE_HOME:-~/.cache}/pellmore/windows-deps}/KEY,
# outside the clone, where KEY names the versions of the sources and of the
# compiler: a new Debian version of any of them builds into a new folder, and
# a folder whose "complete" file exists is reused as it is. Inside it:
#   qt/      static Qt (qtbase: Core, Gui, Widgets, Network, Concurrent, Test)
#   libs/    static Crypto++, libxlsxwriter (bundled minizip), OpenSSL's
#            libcrypto and libssl, and net-snmp's library, with pkg-config files
#   logs/    one log per part; stamps/ one file per finished part
#   complete written last, when every part is there
# An interrupted part has no stamp and is built again from the start.
#
# Needs the packages of `tools/setup.sh windows` and a deb-src entry for
# bookworm (as root, one is added when none exists). Make `make windows`
# runs it niced; alone, `nice -n 19 tools/windows-deps.sh` spares the machine.
set -euo pipefail
shopt -s inherit_errexit

HOST=x86_64-w64-mingw32
# Raised whenever a part is built differently, so that no old folder is reused.
RECIPE=1
ALL_PARTS="qtbase cryptopp xlsxwriter openssl netsnmp"
HERE=$(cd "$(dirname "$0")" && pwd)
SOURCE_ROOT=$(cd "$HERE/.." && pwd)
JOBS=${JOBS:-$(nproc)}

say() { echo "windows-deps: $*"; }
fail() {
    echo "windows-deps: $*" >&2
    exit 1
}

check_tools() {
    local missing=""
    for tool in $HOST-gcc-posix $HOST-g++-posix $HOST-ar $HOST-ranlib $HOST-windres \
        apt-get dpkg-source cmake make perl patch flock; do
        command -v "$tool" >/dev/null || missing="$missing $tool"
    done
    [ -e /usr/$HOST/include/zlib.h ] || missing="$missing zlib(libz-mingw-w64-dev)"
    [ -z "$missing" ] || fail "missing:$missing. Install them with: sh tools/setup.sh windows"
}

# apt-get source reads deb-src entries; Debian's images ship deb entries only.
ensure_deb_src() {
    if [ -n "$(apt-cache showsrc qtbase-opensource-src 2>/dev/null)" ]; then
        return
    fi
    if [ "$(id -u)" -ne 0 ]; then
        fail "apt-get source needs a deb-src entry for bookworm; as root, add one to /etc/apt/sources.list.d/ and run apt-get update (or run this script as root once, which does it)"
    fi
    local list=/etc/apt/sources.list.d/debian-src.sources
    say "no deb-src entry: adding $list (bookworm, bookworm-updates, bookworm-security) and running apt-get update"
    cat >"$list" <<'EOF'
# Added by Pellmore's tools/windows-deps.sh: `apt-get source` needs Debian's source packages.
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
    apt-get update -qq
    [ -n "$(apt-cache showsrc qtbase-opensource-src 2>/dev/null)" ] || fail "apt-get update did not bring the source packages"
}

# The newest version of a source package that apt knows.
source_version() {
    local best=""
    for v in $(apt-cache showsrc "$1" 2>/dev/null | awk '/^Version:/ { print $2 }'); do
        if [ -z "$best" ] || dpkg --compare-versions "$v" gt "$best"; then
            best=$v
        fi
    done
    [ -n "$best" ] || fail "apt knows no source package $1 (apt-get update?)"
    echo "$best"
}

installed_version() {
    dpkg-query -W -f='${Version}' "$1" 2>/dev/null || fail "package $1 is not installed: sh tools/setup.sh windows"
}

read_versions() {
    QT_VERSION=$(source_version qtbase-opensource-src)
    CRYPTOPP_VERSION=$(source_version libcrypto++)
    XLSXWRITER_VERSION=$(source_version libxlsxwriter)
    OPENSSL_VERSION=$(source_version openssl)
    NETSNMP_VERSION=$(source_version net-snmp)
    GCC_VERSION=$(installed_version g++-mingw-w64-x86-64-posix)
    CRT_VERSION=$(installed_version mingw-w64-x86-64-dev)
    ZLIB_VERSION=$(installed_version libz-mingw-w64-dev)
    VERSIONS="recipe $RECIPE
qtbase-opensource-src $QT_VERSION
libcrypto++ $CRYPTOPP_VERSION
libxlsxwriter $XLSXWRITER_VERSION
openssl $OPENSSL_VERSION
net-snmp $NETSNMP_VERSION
g++-mingw-w64-x86-64-posix $GCC_VERSION
mingw-w64-x86-64-dev $CRT_VERSION
libz-mingw-w64-dev $ZLIB_VERSION"
    # Readable head, exact tail: Qt's upstream version and the compiler's,
    # then a digest of every Debian version above.
    local digest
    digest=$(printf '%s\n' "$VERSIONS" | sha256sum | cut -c1-12)
    KEY="qt${QT_VERSION%%+*}-gcc${GCC_VERSION%%-*}-$digest"
    ROOT=${PELLMORE_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/pellmore/windows-deps}
    DIR=$ROOT/$KEY
}

# Downloads and unpacks (Debian's patches applied) a source package into the
# current folder; prints the unpacked folder.
fetch() {
    apt-get source -qq "$1=$2" >&2
    local dir
    dir=$(find . -mindepth 1 -maxdepth 1 -type d | head -n 1)
    [ -n "$dir" ] || fail "apt-get source $1=$2 unpacked nothing"
    (cd "$dir" && pwd)
}

# The compilers are named by their thread model; Qt's and OpenSSL's builds
# ask for $HOST-gcc and $HOST-g++, which this folder maps to the POSIX one
# (std::thread and std::mutex) whatever the machine's alternatives say.
compiler_shims() {
    mkdir -p "$DIR/bin"
    ln -sf "$(command -v $HOST-gcc-posix)" "$DIR/bin/$HOST-gcc"
    ln -sf "$(command -v $HOST-g++-posix)" "$DIR/bin/$HOST-g++"
    export PATH="$DIR/bin:$PATH"
}

# A pkg-config file of our own: the libraries are static, so everything a
# program must link goes into Libs.
write_pc() {
    local name=$1 version=$2 libs=$3
    mkdir -p "$DIR/libs/lib/pkgconfig"
    cat >"$DIR/libs/lib/pkgconfig/$name.pc" <<EOF
prefix=$DIR/libs
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: $name
Description: $name, static, for $HOST (tools/windows-deps.sh)
Version: $version
Libs: -L\${libdir} $libs
Cflags: -I\${includedir}
EOF
}

build_qtbase() {
    local src
    src=$(fetch qtbase-opensource-src "$QT_VERSION")
    patch -d "$src" -p1 <"$HERE/windows/qtbase-no-wintab.patch"
    mkdir build && cd build
    # Static Qt and a static C++ runtime: one .exe per program. Sql, Xml and
    # D-Bus are not used; Test stays for the tests.
    "$src/configure" -xplatform win32-g++ -device-option CROSS_COMPILE=$HOST- \
        -prefix "$DIR/qt" -release -opensource -confirm-license -static -static-runtime \
        -nomake examples -nomake tests -opengl desktop -no-dbus -no-icu -no-openssl -no-fontconfig \
        -qt-zlib -qt-libpng -qt-libjpeg -qt-pcre -qt-freetype -qt-harfbuzz \
        -no-sql-sqlite -no-sql-odbc -no-sql-psql -no-sql-mysql \
        -no-feature-sql -no-feature-xml
    make -j"$JOBS"
    make install
}

build_cryptopp() {
    local src
    src=$(fetch libcrypto++ "$CRYPTOPP_VERSION")
    cd "$src"
    make -f GNUmakefile-cross -j"$JOBS" static \
        CXX=$HOST-g++-posix AR=$HOST-ar RANLIB=$HOST-ranlib CXXFLAGS="-DNDEBUG -O2 -pipe"
    mkdir -p "$DIR/libs/include/cryptopp" "$DIR/libs/lib"
    cp ./*.h "$DIR/libs/include/cryptopp/"
    cp libcryptopp.a "$DIR/libs/lib/"
    write_pc libcrypto++ "${CRYPTOPP_VERSION%%+*}" "-lcryptopp -lws2_32"
}

build_xlsxwriter() {
    local src
    src=$(fetch libxlsxwriter "$XLSXWRITER_VERSION")
    cmake -S "$src" -B build -DCMAKE_TOOLCHAIN_FILE="$SOURCE_ROOT/cmake/mingw-w64.cmake" \
        -DPELLMORE_WINDOWS_DEPS="$DIR" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$DIR/libs" \
        -DBUILD_SHARED_LIBS=OFF -DUSE_SYSTEM_MINIZIP=OFF -DBUILD_TESTS=OFF -DBUILD_EXAMPLES=OFF
    cmake --build build -j"$JOBS"
    cmake --install build
    write_pc xlsxwriter "${XLSXWRITER_VERSION%%-*}" "-lxlsxwriter -lz"
}

build_openssl() {
    local src
    src=$(fetch openssl "$OPENSSL_VERSION")
    cd "$src"
    ./Configure mingw64 --cross-compile-prefix=$HOST- --prefix="$DIR/libs" --libdir=lib \
        no-shared no-tests
    make -j"$JOBS" build_libs
    make install_dev
}

build_netsnmp() {
    local src
    src=$(fetch net-snmp "$NETSNMP_VERSION")
    cd "$src"
    # The library alone, with OpenSSL for SHA-2 and AES (SNMPv3).
    ./configure --host=$HOST --build="$(gcc -dumpmachine)" --prefix="$DIR/libs" \
        --disable-shared --enable-static --with-defaults \
        --disable-agent --disable-applications --disable-manuals --disable-scripts --disable-mibs \
        --without-perl-modules --disable-embedded-perl --without-rpm --without-pcre \
        --with-openssl="$DIR/libs"
    make -j"$JOBS"
    make install
    write_pc netsnmp "${NETSNMP_VERSION%%+*}" "-lnetsnmp -lssl -lcrypto -lws2_32 -liphlpapi -lcrypt32 -lgdi32 -luser32 -ladvapi32"
}

# Runs one part into its log; a part already stamped is skipped.
run_part() {
    local part=$1 log=$DIR/logs/$1.log work=$DIR/work/$1 start=$SECONDS
    if [ -e "$DIR/stamps/$part" ]; then
        say "$part: built before ($(cat "$DIR/stamps/$part"))"
        return
    fi
    exec {lock}>"$DIR/work/.$part.lock"
    flock -n "$lock" || fail "$part is being built by another run (lock $DIR/work/.$part.lock)"
    rm -rf "$work" && mkdir -p "$work"
    say "$part: building (log $log)"
    # errexit holds inside the subshell only when it is not tested.
    set +e
    (
        set -e
        cd "$work"
        "build_$part"
    ) >"$log" 2>&1
    local status=$?
    set -e
    if [ $status -ne 0 ]; then
        echo "windows-deps: $part failed after $(minutes $((SECONDS - start))); the end of $log:" >&2
        tail -n 25 "$log" >&2
        exit 1
    fi
    local took=$((SECONDS - start))
    rm -rf "$work"
    echo "$(minutes $took)" >"$DIR/stamps/$part"
    say "$part: done in $(minutes $took)"
    flock -u "$lock"
}

minutes() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }

main() {
    if [ "${1:-}" = --print-dir ]; then
        read_versions
        echo "$DIR"
        return
    fi
    local parts=${*:-$ALL_PARTS}
    for part in $parts; do
        case " $ALL_PARTS " in
            *" $part "*) ;;
            *) fail "no part $part (parts: $ALL_PARTS)" ;;
        esac
    done
    check_tools
    ensure_deb_src
    read_versions
    if [ -e "$DIR/complete" ]; then
        say "reused: $DIR"
        return
    fi
    mkdir -p "$DIR/logs" "$DIR/stamps" "$DIR/work"
    printf '%s\n' "$VERSIONS" >"$DIR/versions"
    compiler_shims
    say "building into $DIR"
    local start=$SECONDS
    for part in $parts; do
        run_part "$part"
    done
    say "total: $(minutes $((SECONDS - start)))"
    for part in $ALL_PARTS; do
        [ -e "$DIR/stamps/$part" ] || return 0
    done
    # Written last: only a folder with every part is taken as built.
    printf '%s\n' "$VERSIONS" >"$DIR/complete"
    say "complete: $DIR"
}

# main is read whole before it runs, so editing this file under a running
# build does not change what that build does.
main "$@"; exit $?
