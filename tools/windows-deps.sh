#!/usr/bin/env bash
# The libraries the Windows programs link, built for mingw-w64 from Debian's own source
# packages (Debian ships none of them for mingw): libsodium, libcurl with Windows' own TLS
# (schannel), SQLite, and Qt 6 for the window when asked for.
#
#   tools/windows-deps.sh DEPS_DIR [qt]
#
# Everything lands in DEPS_DIR/prefix (static libraries, headers, pkg-config files), Qt in
# DEPS_DIR/qt-mingw. Each library is built once: its stamp in DEPS_DIR/stamps names the
# Debian version and the build time, and a later run only prints it. The sources come
# through a private apt configuration in DEPS_DIR/apt naming Debian's deb-src entries, so the
# system's apt sources are left as they are; apt checks them against Debian's archive keys.
set -euo pipefail

DEPS=${1:?usage: windows-deps.sh DEPS_DIR [qt]}
WANT_QT=${2:-}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
JOBS=$(nproc 2>/dev/null || echo 2)
HOST=x86_64-w64-mingw32
PREFIX=$DEPS/prefix
STAMPS=$DEPS/stamps
SRC=$DEPS/src
APT=$DEPS/apt
# The ready-made Qt: QUENMAR_QT_CACHE, else the shared cache beside the clone (a clone in
# /work/main or a worktree in /work/wt/NAME both find /work/shared/cache).
QT_CACHE_NAME=qt6-base-6.4.2-mingw64.tar.xz
QT_CACHE=${QUENMAR_QT_CACHE:-}
if [ -z "$QT_CACHE" ]; then
  for dir in "$ROOT/../shared/cache" "$ROOT/../../shared/cache"; do
    [ -f "$dir/$QT_CACHE_NAME" ] && { QT_CACHE=$(cd "$dir" && pwd)/$QT_CACHE_NAME; break; }
  done
fi
QT_CACHE_SHA256=a687e9eb53494672089ff519d41dd7ad258d9746427449eaa298ce9d8bddcb64

mkdir -p "$PREFIX" "$STAMPS" "$SRC"
export CC=$HOST-gcc-posix CXX=$HOST-g++-posix AR=$HOST-ar RANLIB=$HOST-ranlib

apt_private() {
  apt-get -q -o Dir::Etc::SourceList="$APT/sources.list" -o Dir::Etc::SourceParts="$APT/parts" \
    -o Dir::State::Lists="$APT/lists" -o Dir::Cache="$APT/cache" \
    -o APT::Sandbox::User=root -o Debug::NoLocking=1 "$@"
}

apt_ready=
apt_setup() {
  [ -n "$apt_ready" ] && return 0
  mkdir -p "$APT/parts" "$APT/lists/partial" "$APT/cache/archives/partial"
  local key=/usr/share/keyrings/debian-archive-keyring.gpg
  cat >"$APT/sources.list" <<EOF
deb-src [signed-by=$key] http://deb.debian.org/debian bookworm main
deb-src [signed-by=$key] http://deb.debian.org/debian-security bookworm-security main
EOF
  apt_private update >/dev/null
  apt_ready=1
}

# fetch PACKAGE: unpacks Debian's newest source of PACKAGE (with Debian's patches) under
# $SRC and prints its folder; its version goes to $SRC/PACKAGE.version.
fetch() {
  local pkg=$1 dir
  apt_setup
  rm -rf "${SRC:?}/$pkg" && mkdir -p "$SRC/$pkg"
  (cd "$SRC/$pkg" && apt_private source "$pkg" >/dev/null 2>"$SRC/$pkg.fetch.log") ||
    { cat "$SRC/$pkg.fetch.log" >&2; return 1; }
  dir=$(find "$SRC/$pkg" -mindepth 1 -maxdepth 1 -type d | head -n1)
  local dsc
  dsc=$(ls "$SRC/$pkg"/*.dsc | head -n1)
  sed -n 's/^Version: //p' "$dsc" >"$SRC/$pkg.version"
  echo "$dir"
}

# built NAME: true (and the log says so) when NAME was built before.
built() {
  [ -f "$STAMPS/$1" ] || return 1
  echo "   $1: $(cat "$STAMPS/$1") (built before, reused)"
}

# stamp NAME PACKAGE START: records the Debian version and the time the build took.
stamp() {
  local took=$(( $(date +%s) - $3 ))
  echo "Debian $2 $(cat "$SRC/$2.version"), built in ${took} s" >"$STAMPS/$1"
  echo "   $1: $(cat "$STAMPS/$1")"
}

build_sodium() {
  built libsodium && return 0
  local start dir
  start=$(date +%s)
  dir=$(fetch libsodium)
  (cd "$dir" && ./autogen.sh -s &&
    ./configure --host=$HOST --prefix="$PREFIX" --disable-shared --enable-static &&
    make -j "$JOBS" && make install) >"$DEPS/libsodium.log" 2>&1 ||
    { tail -n 40 "$DEPS/libsodium.log" >&2; return 1; }
  # Its headers declare the functions as DLL imports unless told the library is static.
  sed -i 's/^Cflags: .*/& -DSODIUM_STATIC/' "$PREFIX/lib/pkgconfig/libsodium.pc"
  stamp libsodium libsodium "$start"
}

# libcurl for HTTP and HTTPS only, with Windows' own TLS and certificate store; no
# compression, no IDN, no other protocols: the updater fetches one file from one server.
build_curl() {
  built libcurl && return 0
  local start dir
  start=$(date +%s)
  dir=$(fetch curl)
  # Debian's last two patches rename the library for its GnuTLS and NSS flavours; its own build
  # takes them off again for the plain libcurl, and so does this one.
  (cd "$dir" && patch -R -p1 <debian/patches/99_nss.patch && patch -R -p1 <debian/patches/90_gnutls.patch &&
    autoreconf -fi &&
    ./configure --host=$HOST --prefix="$PREFIX" --disable-shared --enable-static \
      --with-schannel --without-openssl --without-gnutls --without-zlib --without-brotli \
      --without-zstd --without-libidn2 --without-libpsl --without-nghttp2 --without-libssh2 \
      --without-librtmp --disable-ldap --disable-ldaps --disable-rtsp --disable-dict \
      --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smtp \
      --disable-gopher --disable-mqtt --disable-ftp --disable-file --disable-smb \
      --disable-manual --disable-docs --disable-sspi --disable-ntlm --disable-kerberos-auth \
      --without-ca-bundle --without-ca-path &&
    make -j "$JOBS" -C lib && make -C lib install && make -C include install &&
    install -D -m 644 libcurl.pc "$PREFIX/lib/pkgconfig/libcurl.pc") >"$DEPS/libcurl.log" 2>&1 ||
    { tail -n 40 "$DEPS/libcurl.log" >&2; return 1; }
  stamp libcurl curl "$start"
}

# SQLite: Debian's source is the full tree; its amalgamation (sqlite3.c) is generated with
# the host's tclsh and compiled once with mingw into a static library.
build_sqlite() {
  built sqlite3 && return 0
  local start dir
  start=$(date +%s)
  dir=$(fetch sqlite3)
  (cd "$dir" && mkdir -p build-amalgamation && cd build-amalgamation &&
    CC=gcc CXX=g++ AR=ar RANLIB=ranlib ../configure --disable-tcl &&
    make sqlite3.c sqlite3.h &&
    $CC -O2 -c sqlite3.c -o sqlite3.o -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION &&
    rm -f libsqlite3.a && $AR rcs libsqlite3.a sqlite3.o &&
    install -D -m 644 libsqlite3.a "$PREFIX/lib/libsqlite3.a" &&
    install -D -m 644 sqlite3.h "$PREFIX/include/sqlite3.h" &&
    install -D -m 644 ../src/sqlite3ext.h "$PREFIX/include/sqlite3ext.h") >"$DEPS/sqlite3.log" 2>&1 ||
    { tail -n 40 "$DEPS/sqlite3.log" >&2; return 1; }
  local version
  version=$(sed -n 's/^#define SQLITE_VERSION *"\(.*\)"/\1/p' "$PREFIX/include/sqlite3.h")
  cat >"$PREFIX/lib/pkgconfig/sqlite3.pc" <<EOF
prefix=$PREFIX
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: SQLite
Description: SQL database engine (static, for mingw-w64)
Version: $version
Libs: -L\${libdir} -lsqlite3
Cflags: -I\${includedir}
EOF
  stamp sqlite3 sqlite3 "$start"
}

# Qt 6 Core, Gui, Widgets and the windows platform plugin. The ready-made build in the shared
# cache is used when it is there and its checksum matches; otherwise the same is built from
# Debian's qt6-base (about 25 minutes on 2 cores).
build_qt() {
  built qt6-base && return 0
  local start dir
  start=$(date +%s)
  if [ -n "$QT_CACHE" ] && [ -f "$QT_CACHE" ] && echo "$QT_CACHE_SHA256  $QT_CACHE" | sha256sum -c --status; then
    rm -rf "$DEPS/qt-mingw"
    tar -C "$DEPS" -xJf "$QT_CACHE"
    echo "Debian qt6-base 6.4.2+dfsg-10 (from the checked cache $QT_CACHE), unpacked in $(( $(date +%s) - start )) s" \
      >"$STAMPS/qt6-base"
    echo "   qt6-base: $(cat "$STAMPS/qt6-base")"
    return 0
  fi
  echo "   qt6-base: no ready-made build with the expected checksum (${QT_CACHE:-none found});" \
    "building it from Debian's source (about 25 minutes on 2 cores)"
  dir=$(fetch qt6-base)
  cmake -S "$dir" -B "$DEPS/qt-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-mingw64.cmake" \
    -DCMAKE_INSTALL_PREFIX="$DEPS/qt-mingw" \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DBUILD_SHARED_LIBS=ON \
    -DFEATURE_dbus=OFF -DFEATURE_sql=OFF -DFEATURE_network=OFF -DFEATURE_testlib=OFF \
    -DFEATURE_printsupport=OFF -DFEATURE_concurrent=OFF -DFEATURE_xml=OFF -DFEATURE_vulkan=OFF \
    -DFEATURE_icu=OFF -DFEATURE_tabletevent=OFF -DFEATURE_opengl=ON >"$DEPS/qt6-base.log" 2>&1 &&
  cmake --build "$DEPS/qt-build" -j "$JOBS" >>"$DEPS/qt6-base.log" 2>&1 &&
  cmake --install "$DEPS/qt-build" >>"$DEPS/qt6-base.log" 2>&1 ||
    { tail -n 40 "$DEPS/qt6-base.log" >&2; return 1; }
  rm -rf "$DEPS/qt-build"
  stamp qt6-base qt6-base "$start"
}

echo "== Windows libraries from Debian's sources (in $DEPS)"
build_sodium
build_curl
build_sqlite
if [ "$WANT_QT" = qt ]; then build_qt; fi
