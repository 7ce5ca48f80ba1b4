#!/usr/bin/env bash
# Cross-builds the Windows x64 programs into build-windows/ (or $BUILD_DIR) and
# lays out the release folder dist/windows/ with everything they need, zipped
# as dist/Fernvale-Launcher-windows-x64.zip. Extra arguments go to CMake.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="${BUILD_DIR:-$here/build-windows}"
dist="$here/dist/windows"

bash "$here/scripts/setup.sh" >/dev/null
eval "$(bash "$here/scripts/setup-windows.sh")"
: "${FERNVALE_WIN_QT:?}" "${FERNVALE_WIN_DEPS:?}" "${FERNVALE_WIN_ZSTD:?}"

multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
export PKG_CONFIG_LIBDIR="$FERNVALE_WIN_DEPS/lib/pkgconfig:$FERNVALE_WIN_ZSTD/lib/pkgconfig"
export PKG_CONFIG_PATH=""
# New builds of the libraries live under new keys: a build folder made against
# other ones starts afresh (pkg-config's findings stay in CMake's cache).
stamp="$build/fernvale-win-prefixes"
if [ -f "$build/CMakeCache.txt" ] && [ "$(cat "$stamp" 2>/dev/null)" != "$FERNVALE_WIN_QT;$FERNVALE_WIN_DEPS;$FERNVALE_WIN_ZSTD" ]; then
  rm -f "$build/CMakeCache.txt"
fi
mkdir -p "$build"
echo "$FERNVALE_WIN_QT;$FERNVALE_WIN_DEPS;$FERNVALE_WIN_ZSTD" > "$stamp"
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" \
  -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64-x86_64.cmake" \
  -DFERNVALE_WIN_PREFIX="$FERNVALE_WIN_QT;$FERNVALE_WIN_DEPS;$FERNVALE_WIN_ZSTD" \
  -DCMAKE_PREFIX_PATH="$FERNVALE_WIN_QT;$FERNVALE_WIN_DEPS;$FERNVALE_WIN_ZSTD" \
  -DCMAKE_CROSSCOMPILING_EMULATOR=wine -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR="/usr/lib/$multiarch/cmake" \
  "${launcher[@]}" "$@" >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}"

# --- The release folder ---------------------------------------------------------
rm -rf "$dist" && mkdir -p "$dist"
cp "$build/bin/Launcher.exe" "$build/bin/fvtool.exe" "$build/bin/hdiffz.dll" "$dist/"
# Qt's plug-ins beside the exe, where Qt looks for them first: the window
# system, the native style, TLS through Schannel.
plugins=(platforms/qwindows.dll styles/qwindowsvistastyle.dll tls/qschannelbackend.dll)
for p in "${plugins[@]}"; do
  mkdir -p "$dist/$(dirname "$p")"
  cp "$FERNVALE_WIN_QT/plugins/$p" "$dist/$p"
done

# Every DLL they import that is not the system's, found by name in the cross
# build's folders, and what those import in turn.
gcc_dir=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-libgcc-file-name)")
search=("$FERNVALE_WIN_QT/bin" "$FERNVALE_WIN_DEPS/bin" "$gcc_dir" /usr/x86_64-w64-mingw32/lib)
imports() { x86_64-w64-mingw32-objdump -p "$1" | sed -n 's/^\s*DLL Name: //p'; }
queue=("$dist"/*.exe "$dist"/*.dll "$dist"/*/*.dll)
declare -A seen=()
while [ "${#queue[@]}" -gt 0 ]; do
  file=${queue[0]}
  queue=("${queue[@]:1}")
  while read -r dll; do
    key=${dll,,}
    [ -n "${seen[$key]:-}" ] && continue
    seen[$key]=1
    for dir in "${search[@]}"; do
      if [ -f "$dir/$dll" ]; then
        cp "$dir/$dll" "$dist/$dll"
        queue+=("$dist/$dll")
        break
      fi
    done
  done < <(imports "$file")
done
x86_64-w64-mingw32-strip --strip-unneeded "$dist"/*.exe "$dist"/*.dll "$dist"/*/*.dll

# hdiffz.dll offers exactly the four entry points the program looks up.
exports=$(x86_64-w64-mingw32-objdump -p "$dist/hdiffz.dll" |
  sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^\s*\[\s*[0-9]*\] //p' | sort | tr '\n' ' ')
expected="create_single_compressed_diff create_single_compressed_diff_stream getSingleCompressedDiffInfo patch_single_compressed_diff "
if [ "$exports" != "$expected" ]; then
  echo "build-windows: hdiffz.dll exports \"$exports\", not the four entry points" >&2
  exit 1
fi

zip="$here/dist/Fernvale-Launcher-windows-x64.zip"
rm -f "$zip"
(cd "$dist" && zip -qr -X "$zip" .)
echo "build-windows: $dist ($(du -sh "$dist" | cut -f1)), $zip"
