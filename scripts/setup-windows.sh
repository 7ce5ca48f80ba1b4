#!/usr/bin/env bash
# Installs the Windows cross tools (Debian's mingw-w64, posix threads) and Wine,
# and builds what Debian does not ship for Windows: Qt 6 (from Debian's own
# qt6-base source, the version of the host Qt whose tools the cross build runs),
# zlib's import library, libzip, libsodium and GoogleTest. Each is built once per
# machine into a cache outside the work tree, keyed by version and configuration;
# prints the prefix to use as its last line. Safe to run again.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
if [ -z "${FERNVALE_WIN_CACHE:-}" ]; then
  if [ "$(id -u)" -eq 0 ]; then FERNVALE_WIN_CACHE=/var/cache/fernvale-win; else
    FERNVALE_WIN_CACHE="${XDG_CACHE_HOME:-$HOME/.cache}/fernvale-win"
  fi
fi
mkdir -p "$FERNVALE_WIN_CACHE"
jobs="${JOBS:-$(nproc)}"
log() { echo "setup-windows: $*" >&2; }

# --- Debian packages -----------------------------------------------------------
packages=(
  build-essential cmake ninja-build pkg-config dpkg-dev perl python3 autoconf automake libtool
  gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  mingw-w64-x86-64-dev libz-mingw-w64-dev
  wine wine64 xvfb xauth xdotool x11-apps imagemagick zip unzip 7zip nginx openssl
  qt6-base-dev qt6-base-dev-tools libgl-dev
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
srclist=/etc/apt/sources.list.d/fernvale-src.sources
need_src=0
grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ /etc/apt/sources.list || need_src=1
grep -qs '^deb-src' /etc/apt/sources.list && need_src=0
if [ "$need_src" = 1 ]; then
  log "adding a deb-src entry for bookworm ($srclist)"
  $SUDO tee "$srclist" >/dev/null <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
fi
if [ "${#missing[@]}" -gt 0 ] || [ "$need_src" = 1 ]; then
  $SUDO apt-get update -qq
fi
if [ "${#missing[@]}" -gt 0 ]; then
  log "installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  if printf '%s\n' "${missing[@]}" | grep -qx nginx && command -v systemctl >/dev/null 2>&1 &&
    systemctl is-active --quiet nginx 2>/dev/null; then
    $SUDO systemctl disable --now nginx >/dev/null 2>&1 || true
  fi
fi

# --- Packed folders ----------------------------------------------------------------
# A keyed folder packed on another machine (../shared/cache/fernvale-win, or
# FERNVALE_WIN_PACKS) is unpacked instead of built. Each listed archive is
# checked against SHA256SUMS and unpacked once; the sections below then find
# the folder of their key complete, or build from source when the key is
# another one.
packs="${FERNVALE_WIN_PACKS:-$(dirname "$here")/shared/cache/fernvale-win}"
# Text files name the prefix the folder was built under (pkg-config files,
# libtool archives, Qt's own build files): they are made to name this one.
prefix_fix() { # folder
  local dest=$1 name old
  name=$(basename "$dest")
  old=$(grep -rhoI -m1 "/[A-Za-z0-9._+/-]*/$name" "$dest" 2>/dev/null | head -1 || true)
  [ -z "$old" ] || [ "$old" = "$dest" ] && return 0
  grep -rlI -F "$old" "$dest" | while IFS= read -r f; do
    sed -i "s|$old|$dest|g" "$f"
  done
}
unpack_packs() {
  [ -f "$packs/SHA256SUMS" ] || return 0
  local digest file name dest tmp actual
  while read -r digest file; do
    file=${file#\*}
    name=${file%.tar.xz}
    dest="$FERNVALE_WIN_CACHE/$name"
    [ -f "$dest/.complete" ] && continue
    [ -f "$packs/$file" ] || continue
    actual=$(sha256sum "$packs/$file" | cut -d' ' -f1)
    if [ "$actual" != "$digest" ]; then
      log "$packs/$file has SHA-256 $actual, not $digest as SHA256SUMS says; refusing it"
      exit 1
    fi
    tmp=$(mktemp -d "$FERNVALE_WIN_CACHE/unpack.XXXXXX")
    tar -xJf "$packs/$file" -C "$tmp"
    if [ ! -f "$tmp/$name/.complete" ]; then
      rm -rf "$tmp"
      log "$packs/$file holds no complete $name"
      exit 1
    fi
    rm -rf "$dest"
    mv "$tmp/$name" "$dest"
    rm -rf "$tmp"
    prefix_fix "$dest"
    echo "$packs/$file" >"$dest/.packed"
  done <"$packs/SHA256SUMS"
}
unpack_packs
# Says where each folder the build uses came from.
origin() { # folder
  if [ -f "$1/.packed" ]; then log "using $1, unpacked from $(cat "$1/.packed")"; else
    log "using $1, built from source"
  fi
}

toolchain="$here/cmake/mingw-w64-x86_64.cmake"
gcc_version=$(x86_64-w64-mingw32-g++-posix -dumpfullversion)
host_qt=$(dpkg-query -W -f='${Version}' qt6-base-dev)
qt_upstream=${host_qt%%+*}

# Source of a Debian package, unpacked (with Debian's patches) once into the cache.
debian_source() { # package version -> prints the folder
  local pkg=$1 ver=$2 dir="$FERNVALE_WIN_CACHE/src/$1-$2"
  if [ ! -f "$dir/.complete" ]; then
    rm -rf "$dir" && mkdir -p "$dir"
    (cd "$dir" && apt-get source -qq "$pkg=$ver" >/dev/null 2>&1) || {
      log "apt-get source $pkg=$ver failed"
      exit 1
    }
    touch "$dir/.complete"
  fi
  find "$dir" -mindepth 1 -maxdepth 1 -type d -name "${pkg}-*" | head -1
}

# --- Qt --------------------------------------------------------------------------
qt_options=(
  -release -shared -xplatform win32-g++ -qt-host-path /usr
  -nomake examples -nomake tests
  -no-dbus -no-opengl -no-feature-vulkan -no-icu -no-openssl -schannel
  -qt-zlib -qt-pcre -qt-libpng -no-libjpeg -qt-harfbuzz -qt-freetype
  -no-feature-tabletevent -no-zstd -no-feature-brotli -no-feature-gssapi -no-libproxy
  -no-feature-sctp -no-feature-dtls -no-feature-pdf -no-feature-windeployqt
  -no-feature-sql -no-feature-printsupport -no-feature-concurrent -no-feature-xml
)
qt_key=$(printf '%s\n' "$host_qt" "$gcc_version" "${qt_options[@]}" "$(cat "$toolchain")" |
  sha256sum | cut -c1-12)
qt_prefix="$FERNVALE_WIN_CACHE/qt-$qt_upstream-win64-$qt_key"
if [ ! -f "$qt_prefix/.complete" ]; then
  src=$(debian_source qt6-base "$host_qt")
  build="$FERNVALE_WIN_CACHE/build/qt-$qt_key"
  rm -rf "$build" "$qt_prefix" && mkdir -p "$build"
  log "building Qt $qt_upstream for Windows into $qt_prefix (20-25 minutes on 2 cores; log: $build/build.log)"
  start=$(date +%s)
  (cd "$build" && "$src/configure" -prefix "$qt_prefix" "${qt_options[@]}" \
    -- -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DQT_HOST_PATH_CMAKE_DIR="/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/cmake" >"$build/configure.log" 2>&1) || {
    tail -40 "$build/configure.log" >&2
    exit 1
  }
  (cd "$build" && nice -n 10 cmake --build . --parallel "$jobs" >"$build/build.log" 2>&1 &&
    cmake --install . >"$build/install.log" 2>&1) || {
    tail -40 "$build/build.log" >&2
    exit 1
  }
  touch "$qt_prefix/.complete"
  log "Qt built in $(($(date +%s) - start)) s"
  rm -rf "$build"
fi

# --- libzip, libsodium, GoogleTest ---------------------------------------------------
# zlib is Debian's (libz-mingw-w64-dev), linked into libzip statically so that one
# DLL less ships. GoogleTest is static: only the tests use it.
mingw_root=/usr/x86_64-w64-mingw32
zip_ver=$(apt-cache showsrc libzip 2>/dev/null | sed -n 's/^Version: //p' | sort -V | tail -1)
sodium_ver=$(apt-cache showsrc libsodium 2>/dev/null | sed -n 's/^Version: //p' | sort -V | tail -1)
gtest_ver=$(dpkg-query -W -f='${Version}' googletest)
zlib_ver=$(dpkg-query -W -f='${Version}' libz-mingw-w64-dev)
deps_key=$(printf '%s\n' "$zip_ver" "$sodium_ver" "$gtest_ver" "$zlib_ver" "$gcc_version" \
  "$(cat "$toolchain")" "$(sed -n '/^# --- libzip/,/^# --- 7-Zip/p' "$0")" | sha256sum | cut -c1-12)
deps_prefix="$FERNVALE_WIN_CACHE/deps-win64-$deps_key"
if [ ! -f "$deps_prefix/.complete" ]; then
  build="$FERNVALE_WIN_CACHE/build/deps-$deps_key"
  rm -rf "$build" "$deps_prefix" && mkdir -p "$build"
  log "building libzip $zip_ver, libsodium $sodium_ver and GoogleTest $gtest_ver into $deps_prefix"
  start=$(date +%s)
  cross=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_INSTALL_PREFIX="$deps_prefix")
  # Each step in its own checked command: errexit does not reach into a group
  # whose failure is handled.
  step() { "$@" >>"$build/build.log" 2>&1 || {
    log "failed: $*"
    tail -40 "$build/build.log" >&2
    exit 1
  }; }
  src=$(debian_source libzip "$zip_ver")
  step cmake -S "$src" -B "$build/libzip" "${cross[@]}" -DBUILD_SHARED_LIBS=ON \
    -DZLIB_LIBRARY="$mingw_root/lib/libz.a" -DZLIB_INCLUDE_DIR="$mingw_root/include" \
    -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF \
    -DENABLE_WINDOWS_CRYPTO=OFF -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
    -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF
  step nice -n 10 cmake --build "$build/libzip" --parallel "$jobs"
  step cmake --install "$build/libzip"

  src=$(debian_source libsodium "$sodium_ver")
  # Debian's source carries no generated configure script.
  [ -x "$src/configure" ] || step env -C "$src" autoreconf -fi
  mkdir -p "$build/libsodium"
  step env -C "$build/libsodium" "$src/configure" --host=x86_64-w64-mingw32 \
    CC=x86_64-w64-mingw32-gcc-posix --prefix="$deps_prefix" --enable-shared --disable-static
  step nice -n 10 make -C "$build/libsodium" -j "$jobs"
  step make -C "$build/libsodium" install

  step cmake -S /usr/src/googletest -B "$build/googletest" "${cross[@]}" -DBUILD_SHARED_LIBS=OFF \
    -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
  step nice -n 10 cmake --build "$build/googletest" --parallel "$jobs"
  step cmake --install "$build/googletest"
  touch "$deps_prefix/.complete"
  log "libraries built in $(($(date +%s) - start)) s"
  rm -rf "$build"
fi

# --- 7-Zip for Windows ----------------------------------------------------------
# The patch maker's 7-Zip, for the maker's tests under Wine (the tests install
# it where Windows has it, "C:\Program Files\7-Zip\7z.exe"): the console
# 7-Zip of Debian's own 7zip source, whose makefiles build with MinGW.
sevenzip_ver=$(apt-cache showsrc 7zip 2>/dev/null | sed -n 's/^Version: //p' | sort -V | tail -1)
sevenzip_key=$(printf '%s\n' "$sevenzip_ver" "$gcc_version" "$(sed -n '/^# --- 7-Zip/,/^fi/p' "$0")" |
  sha256sum | cut -c1-12)
sevenzip_prefix="$FERNVALE_WIN_CACHE/7zip-win64-$sevenzip_key"
if [ ! -f "$sevenzip_prefix/.complete" ]; then
  build="$FERNVALE_WIN_CACHE/build/7zip-$sevenzip_key"
  rm -rf "$build" "$sevenzip_prefix" && mkdir -p "$build" "$sevenzip_prefix"
  log "building 7-Zip $sevenzip_ver for Windows into $sevenzip_prefix"
  start=$(date +%s)
  src=$(debian_source 7zip "$sevenzip_ver")
  # MSYSTEM: the makefile's own shell commands are the Unix ones; Debian's
  # source holds no RAR code.
  (cd "$src/CPP/7zip/Bundles/Alone2" && nice -n 10 make -f makefile.gcc -j "$jobs" IS_MINGW=1 \
    MSYSTEM=1 IS_X64=1 DISABLE_RAR=1 CROSS_COMPILE=x86_64-w64-mingw32- CC=x86_64-w64-mingw32-gcc-posix \
    CXX=x86_64-w64-mingw32-g++-posix RC=x86_64-w64-mingw32-windres O="$build" >"$build.log" 2>&1) || {
    tail -40 "$build.log" >&2
    exit 1
  }
  cp "$build/7zz.exe" "$sevenzip_prefix/7z.exe"
  touch "$sevenzip_prefix/.complete"
  log "7-Zip built in $(($(date +%s) - start)) s"
  rm -rf "$build" "$build.log"
fi

# --- zstd -------------------------------------------------------------------------
# The content store's chunk compression: Debian's libzstd source, a static
# library (nothing more to ship beside the exe), in a folder of its own so that
# the packed folders above stay valid.
zstd_ver=$(apt-cache showsrc libzstd 2>/dev/null | sed -n 's/^Version: //p' | sort -V | tail -1)
zstd_key=$(printf '%s\n' "$zstd_ver" "$gcc_version" "$(cat "$toolchain")" \
  "$(sed -n '/^# --- zstd/,/^fi/p' "$0")" | sha256sum | cut -c1-12)
zstd_prefix="$FERNVALE_WIN_CACHE/zstd-win64-$zstd_key"
if [ ! -f "$zstd_prefix/.complete" ]; then
  build="$FERNVALE_WIN_CACHE/build/zstd-$zstd_key"
  rm -rf "$build" "$zstd_prefix" && mkdir -p "$build" "$zstd_prefix"
  log "building zstd $zstd_ver for Windows into $zstd_prefix"
  start=$(date +%s)
  src=$(debian_source libzstd "$zstd_ver")
  (cmake -S "$src/build/cmake" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$zstd_prefix" -DZSTD_BUILD_SHARED=OFF \
    -DZSTD_BUILD_STATIC=ON -DZSTD_BUILD_PROGRAMS=OFF -DZSTD_BUILD_TESTS=OFF \
    -DZSTD_MULTITHREAD_SUPPORT=OFF -DZSTD_LEGACY_SUPPORT=OFF &&
    nice -n 10 cmake --build "$build" --parallel "$jobs" &&
    cmake --install "$build") >"$build.log" 2>&1 || {
    tail -40 "$build.log" >&2
    exit 1
  }
  touch "$zstd_prefix/.complete"
  log "zstd built in $(($(date +%s) - start)) s"
  rm -rf "$build" "$build.log"
fi

origin "$qt_prefix"
origin "$deps_prefix"
origin "$sevenzip_prefix"
origin "$zstd_prefix"

# What the Windows build and its tests read (scripts/build-windows.sh evaluates it).
echo "FERNVALE_WIN_QT=$qt_prefix"
echo "FERNVALE_WIN_DEPS=$deps_prefix"
echo "FERNVALE_WIN_7ZIP=$sevenzip_prefix/7z.exe"
echo "FERNVALE_WIN_ZSTD=$zstd_prefix"
