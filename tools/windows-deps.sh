#!/bin/bash
# Builds the libraries that the Windows executables link, for 64-bit Windows
# with Debian's MinGW-w64, from Debian's own source packages, once:
#
#   tools/windows-deps.sh             builds what is missing, prints the folder
#   tools/windows-deps.sh PART...     builds only these parts (qtbase cryptopp
#                                     openssl xlsxwriter netsnmp)
#   tools/windows-deps.sh --print-dir prints the folder, builds nothing
#   tools/windows-deps.sh --is-complete
#                                     succeeds when a set was once complete
#                                     (looks nothing up, downloads nothing)
#
# Everything lives under ${PELLMORE_WINDOWS_CACHE:-${XDG_CACHE_HOME:-~/.cache}/pellmore/windows-deps},
# outside the clone:
#   sources/PACKAGE_VERSION/   the downloaded Debian source packages
#   PART-VERSION-HASH/         one part, installed; HASH covers its Debian
#                              version, the compiler's, the recipe and what it
#                              is built on, so a security update of OpenSSL
#                              rebuilds OpenSSL and net-snmp, not Qt
#   KEY/                       the set that cmake/mingw-w64.cmake is given:
#                              a link per part and a file "complete"
# Each part has a log, PART-.../build.log, and a stamp, PART-.../done, written
# last: an interrupted part has none and is built again from the start. The
# set's "complete" is written once every part is done; a set that has it is
# reused as it is.
#
# The parts: static Qt (qtbase: Core, Gui, Widgets, Network, Concurrent,
# Test), Crypto++, OpenSSL's libcrypto and libssl, libxlsxwriter with its
# bundled minizip (on MinGW's zlib) and, as Debian builds it, OpenSSL's MD5,
# and net-snmp's library, which needs OpenSSL for SHA-2 and AES (SNMPv3).
# The libraries come with pkg-config files.
#
# Needs the packages of `tools/setup.sh windows` and a deb-src entry for
# bookworm (as root, one is added when none exists). `make windows` runs it
# niced; alone, `nice -n 19 tools/windows-deps.sh` spares the machine.
set -euo pipefail
shopt -s inherit_errexit

HOST=x86_64-w64-mingw32
# Raised whenever a part is built differently, so that no old folder is reused.
RECIPE=1
ALL_PARTS="qtbase cryptopp openssl xlsxwriter netsnmp"
HERE=$(cd "$(dirname "$0")" && pwd)
SOURCE_ROOT=$(cd "$HERE/.." && pwd)
JOBS=${JOBS:-$(nproc)}
ROOT=${PELLMORE_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/pellmore/windows-deps}

say() { echo "windows-deps: $*" >&2; }
fail() {
    echo "windows-deps: $*" >&2
    exit 1
}
minutes() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }
digest() { printf '%s\n' "$@" | sha256sum | cut -c1-12; }

check_tools() {
    local missing=""
    for tool in $HOST-gcc-posix $HOST-g++-posix $HOST-ar $HOST-ranlib $HOST-windres \
        apt-get dpkg-source gcc cmake make perl patch flock sha256sum; do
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

# The versions of a source package that apt knows, newest first.
source_versions() {
    local left best v
    left=$(apt-cache showsrc "$1" 2>/dev/null | awk '/^Version:/ { print $2 }' | sort -u)
    while [ -n "$left" ]; do
        best=""
        for v in $left; do
            if [ -z "$best" ] || dpkg --compare-versions "$v" gt "$best"; then
                best=$v
            fi
        done
        echo "$best"
        left=$(printf '%s\n' $left | grep -vxF "$best" || true)
    done
}

# The newest version of a source package that can be downloaded, downloaded
# once into sources/. A mirror's index may name a version before its files
# are there: the next one is taken then.
pick_source() {
    local package=$1 version folder
    for version in $(source_versions "$package"); do
        folder=$ROOT/sources/${package}_$version
        if [ -e "$folder/downloaded" ]; then
            echo "$version"
            return
        fi
        rm -rf "$folder" && mkdir -p "$folder"
        if (cd "$folder" && apt-get source -qq --download-only "$package=$version") >"$folder/apt.log" 2>&1; then
            touch "$folder/downloaded"
            echo "$version"
            return
        fi
        say "$package $version is listed but could not be downloaded (see $folder/apt.log); trying an older one"
    done
    fail "no version of the source package $package could be downloaded (apt-get update? network?)"
}

installed_version() {
    dpkg-query -W -f='${Version}' "$1" 2>/dev/null || fail "package $1 is not installed: sh tools/setup.sh windows"
}

# Sets VERSION[part], FOLDER[part] (where the part is installed), KEY and SET.
read_versions() {
    local gcc compiler
    gcc=$(installed_version g++-mingw-w64-x86-64-posix)
    compiler="g++-mingw-w64-x86-64-posix $gcc
mingw-w64-x86-64-dev $(installed_version mingw-w64-x86-64-dev)"
    local zlib
    zlib="libz-mingw-w64-dev $(installed_version libz-mingw-w64-dev)"
    declare -gA VERSION FOLDER
    # One run at a time picks and downloads.
    mkdir -p "$ROOT/sources"
    exec {sources}>"$ROOT/sources/.lock"
    flock "$sources"
    VERSION[qtbase]=$(pick_source qtbase-opensource-src)
    VERSION[cryptopp]=$(pick_source libcrypto++)
    VERSION[xlsxwriter]=$(pick_source libxlsxwriter)
    VERSION[openssl]=$(pick_source openssl)
    VERSION[netsnmp]=$(pick_source net-snmp)
    flock -u "$sources"
    # A part's folder: its upstream version to read, then a digest of all that
    # makes it (libxlsxwriter and net-snmp are built on OpenSSL).
    part_folder qtbase "$compiler"
    part_folder cryptopp "$compiler"
    part_folder openssl "$compiler"
    part_folder xlsxwriter "$compiler" "$zlib" "${FOLDER[openssl]}"
    part_folder netsnmp "$compiler" "${FOLDER[openssl]}"
    KEY="qt$(upstream "${VERSION[qtbase]}")-gcc${gcc%%-*}-$(digest "${FOLDER[qtbase]}" "${FOLDER[cryptopp]}" \
        "${FOLDER[xlsxwriter]}" "${FOLDER[openssl]}" "${FOLDER[netsnmp]}")"
    SET=$ROOT/$KEY
}

# Debian version without epoch, revision and repack suffix: 5.15.8+dfsg-11 -> 5.15.8.
upstream() {
    local v=${1#*:}
    v=${v%-*}
    echo "${v%%[+~]*}"
}

part_folder() {
    local part=$1
    shift
    FOLDER[$part]=$ROOT/$part-$(upstream "${VERSION[$part]}")-$(digest "recipe $RECIPE" "${VERSION[$part]}" "$@")
}

# Unpacks (Debian's patches applied) a downloaded source package into the
# current folder; prints the unpacked folder.
unpack() {
    dpkg-source -x "$ROOT/sources/${1}_$2/"*.dsc source >&2
    echo "$PWD/source"
}

# The compilers are named by their thread model; Qt's and OpenSSL's builds
# ask for $HOST-gcc and $HOST-g++, which this folder maps to the POSIX one
# (std::thread and std::mutex) whatever the machine's alternatives say.
compiler_shims() {
    mkdir -p "$ROOT/bin"
    ln -sf "$(command -v $HOST-gcc-posix)" "$ROOT/bin/$HOST-gcc"
    ln -sf "$(command -v $HOST-g++-posix)" "$ROOT/bin/$HOST-g++"
    export PATH="$ROOT/bin:$PATH"
}

# A pkg-config file of our own: the libraries are static, so everything a
# program must link goes into Libs.
write_pc() {
    local prefix=$1 name=$2 version=$3 libs=$4 cflags=${5:-}
    mkdir -p "$prefix/lib/pkgconfig"
    cat >"$prefix/lib/pkgconfig/$name.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: $name
Description: $name, static, for $HOST (tools/windows-deps.sh)
Version: $version
Libs: -L\${libdir} $libs
Cflags: -I\${includedir}${cflags:+ $cflags}
EOF
}

# Each build_PART runs in an empty work folder and installs into $PREFIX.

needs_part() {
    [ -e "${FOLDER[$1]}/done" ] || fail "built on $1: build the part $1 first"
}

build_qtbase() {
    local src
    src=$(unpack qtbase-opensource-src "${VERSION[qtbase]}")
    patch -d "$src" -p1 <"$HERE/windows/qtbase-no-wintab.patch"
    mkdir build && cd build
    # Static Qt and a static C++ runtime: one .exe per program. Sql, Xml and
    # D-Bus are not used; Test stays for the tests.
    "$src/configure" -xplatform win32-g++ -device-option CROSS_COMPILE=$HOST- \
        -prefix "$PREFIX" -release -opensource -confirm-license -static -static-runtime \
        -nomake examples -nomake tests -opengl desktop -no-dbus -no-icu -no-openssl -no-fontconfig \
        -qt-zlib -qt-libpng -qt-libjpeg -qt-pcre -qt-freetype -qt-harfbuzz \
        -no-sql-sqlite -no-sql-odbc -no-sql-psql -no-sql-mysql \
        -no-feature-sql -no-feature-xml
    make -j"$JOBS"
    make install
}

build_cryptopp() {
    local src
    src=$(unpack libcrypto++ "${VERSION[cryptopp]}")
    cd "$src"
    make -f GNUmakefile-cross -j"$JOBS" static \
        CXX=$HOST-g++-posix AR=$HOST-ar RANLIB=$HOST-ranlib CXXFLAGS="-DNDEBUG -O2 -pipe"
    mkdir -p "$PREFIX/include/cryptopp" "$PREFIX/lib"
    cp ./*.h "$PREFIX/include/cryptopp/"
    cp libcryptopp.a "$PREFIX/lib/"
    write_pc "$PREFIX" libcrypto++ "$(upstream "${VERSION[cryptopp]}")" "-lcryptopp -lws2_32"
}

# Its own MD5 would clash with OpenSSL's in a static link: it takes
# OpenSSL's, as Debian's package does.
build_xlsxwriter() {
    needs_part openssl
    local src openssl=${FOLDER[openssl]}
    src=$(unpack libxlsxwriter "${VERSION[xlsxwriter]}")
    # The toolchain file searches the dependencies that its folder links.
    mkdir deps && ln -s "$openssl" deps/openssl
    cmake -S "$src" -B build -DCMAKE_TOOLCHAIN_FILE="$SOURCE_ROOT/cmake/mingw-w64.cmake" \
        -DPELLMORE_WINDOWS_DEPS="$PWD/deps" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PREFIX" \
        -DBUILD_SHARED_LIBS=OFF -DUSE_SYSTEM_MINIZIP=OFF -DUSE_OPENSSL_MD5=ON -DBUILD_TESTS=OFF -DBUILD_EXAMPLES=OFF
    cmake --build build -j"$JOBS"
    cmake --install build
    write_pc "$PREFIX" xlsxwriter "$(upstream "${VERSION[xlsxwriter]}")" \
        "-lxlsxwriter -L$openssl/lib -lcrypto -lz -lws2_32 -lgdi32 -lcrypt32"
}

build_openssl() {
    local src
    src=$(unpack openssl "${VERSION[openssl]}")
    cd "$src"
    ./Configure mingw64 --cross-compile-prefix=$HOST- --prefix="$PREFIX" --libdir=lib \
        no-shared no-tests
    make -j"$JOBS" build_libs
    make install_dev
}

build_netsnmp() {
    needs_part openssl
    local src
    src=$(unpack net-snmp "${VERSION[netsnmp]}")
    cd "$src"
    # The library, no programs, MIB files or Perl. configure asks pkg-config
    # for OpenSSL, which would find the build machine's: it is told instead,
    # with what the static libcrypto needs of Windows.
    local openssl=${FOLDER[openssl]}
    PKG_CONFIG_LIBDIR=$openssl/lib/pkgconfig OPENSSL_CFLAGS="-I$openssl/include" \
        OPENSSL_LIBS="-L$openssl/lib -lcrypto -lws2_32 -lgdi32 -lcrypt32" \
        ./configure --host=$HOST --build="$(gcc -dumpmachine)" --prefix="$PREFIX" \
        --disable-shared --enable-static --with-defaults \
        --disable-agent --disable-applications --disable-manuals --disable-scripts --disable-mibs \
        --without-perl-modules --disable-embedded-perl --without-rpm --without-pcre \
        --with-openssl="$openssl"
    make -j"$JOBS"
    make install
    write_pc "$PREFIX" netsnmp "$(upstream "${VERSION[netsnmp]}")" \
        "-lnetsnmp -L$openssl/lib -lssl -lcrypto -lws2_32 -lgdi32 -lcrypt32 -liphlpapi -lsnmpapi" \
        "-I$openssl/include"
}

# Builds one part into its folder, logging to its build.log; a part whose
# stamp is there is taken as it is.
run_part() {
    local part=$1 start=$SECONDS
    local folder=${FOLDER[$part]}
    if [ -e "$folder/done" ]; then
        say "$part ${VERSION[$part]}: built before, in $(cat "$folder/done")"
        return
    fi
    mkdir -p "$ROOT/work"
    exec {lock}>"$ROOT/work/$part.lock"
    flock -n "$lock" || fail "$part is being built by another run (lock $ROOT/work/$part.lock)"
    local work=$ROOT/work/$part log=$folder/build.log
    rm -rf "$work" "$folder" && mkdir -p "$work" "$folder"
    say "$part ${VERSION[$part]}: building into $folder (log $log)"
    # errexit holds inside the subshell only when its status is not tested.
    set +e
    (
        set -e
        cd "$work"
        PREFIX=$folder
        "build_$part"
    ) >"$log" 2>&1
    local status=$?
    set -e
    if [ $status -ne 0 ]; then
        echo "windows-deps: $part failed after $(minutes $((SECONDS - start))); the end of $log:" >&2
        tail -n 25 "$log" | cut -c1-400 >&2
        exit 1
    fi
    local took=$((SECONDS - start))
    rm -rf "$work"
    echo "$(minutes $took)" >"$folder/done"
    say "$part: done in $(minutes $took)"
    flock -u "$lock"
}

# The set: a link per part, then "complete", last.
finish_set() {
    for part in $ALL_PARTS; do
        [ -e "${FOLDER[$part]}/done" ] || return 0
    done
    mkdir -p "$SET"
    for part in $ALL_PARTS; do
        ln -sfn "${FOLDER[$part]}" "$SET/$part"
    done
    for part in $ALL_PARTS; do
        echo "$part ${VERSION[$part]} $(cat "${FOLDER[$part]}/done")"
    done >"$SET/complete"
    say "complete: $SET"
}

main() {
    if [ "${1:-}" = --is-complete ]; then
        # Without looking up versions, which downloads: a set once complete
        # means the parts are there, and a later run rebuilds only what an
        # update changed.
        compgen -G "$ROOT/*/complete" >/dev/null
        return
    fi
    if [ "${1:-}" = --print-dir ]; then
        read_versions
        echo "$SET"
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
    if [ -e "$SET/complete" ]; then
        say "reused: $SET"
        echo "$SET"
        return
    fi
    compiler_shims
    local start=$SECONDS
    for part in $parts; do
        run_part "$part"
    done
    say "total: $(minutes $((SECONDS - start)))"
    finish_set
    echo "$SET"
}

# main is read whole before it runs, so editing this file under a running
# build does not change what that build does.
main "$@"; exit $?
