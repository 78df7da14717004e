#!/bin/sh
# Installs the build tree into a fresh prefix and builds a small C program
# against it twice, as a user would: with pkg-config and with
# find_package(voraxlib). Each program must run and find the library.
# usage: install_test.sh BUILD_DIR CONSUMER_SOURCE_DIR C_COMPILER
set -eu
build=$1 consumer=$2 cc=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

echo "== cmake --install $build --prefix $prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; exit 1; }

libdir=$(dirname "$(find "$prefix" -name 'libvoraxlib.so' -print -quit)")
[ -n "$libdir" ] || { echo "libvoraxlib.so not installed"; exit 1; }
for f in "$prefix/include/velkor.h" "$prefix/include/vq_aap.h" "$libdir/pkgconfig/voraxlib.pc" \
         "$libdir/cmake/voraxlib/voraxlibConfig.cmake" "$libdir/cmake/voraxlib/voraxlibConfigVersion.cmake"; do
  [ -f "$f" ] || { echo "missing: $f"; exit 1; }
done
# The versioned shared object: the link name points at the soname, which
# points at the file with the full version.
[ "$(readlink "$libdir/libvoraxlib.so")" = "libvoraxlib.so.4" ] || { echo "bad link name"; exit 1; }
[ "$(readlink "$libdir/libvoraxlib.so.4")" = "libvoraxlib.so.4.31.0" ] || { echo "bad soname link"; exit 1; }
soname=$(objdump -p "$libdir/libvoraxlib.so.4.31.0" | awk '/SONAME/ {print $2}')
[ "$soname" = "libvoraxlib.so.4" ] || { echo "SONAME is '$soname'"; exit 1; }

echo "== pkg-config"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
[ "$(pkg-config --modversion voraxlib)" = "4.31.0" ] || { echo "pkg-config version"; exit 1; }
# shellcheck disable=SC2046
"$cc" -std=c11 -Wall -Wextra -Werror -o "$work/consumer_pc" "$consumer/consumer.c" $(pkg-config --cflags --libs voraxlib)
LD_LIBRARY_PATH="$libdir" "$work/consumer_pc"

echo "== find_package"
cmake -S "$consumer" -B "$work/consumer_build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
  >"$work/consumer_cfg.log" 2>&1 || { cat "$work/consumer_cfg.log"; exit 1; }
cmake --build "$work/consumer_build" >"$work/consumer_build.log" 2>&1 || { cat "$work/consumer_build.log"; exit 1; }
# The imported target carries the library's path, so the program runs
# without LD_LIBRARY_PATH (CMake sets the run path of build-tree binaries).
"$work/consumer_build/consumer"
echo "install test passed"
