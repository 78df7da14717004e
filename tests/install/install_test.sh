#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Installs the build tree into a fresh prefix and builds a small C program
# against it twice, as a user would: with pkg-config and with
# find_package(voraxlib). Each program must run and find the library.
# Also: each install component holds exactly its own files, the installed
# library carries no run path, the log it writes is its owner's alone, and
# OpenSSL finds the installed engine by its id through OPENSSL_ENGINES.
# usage: install_test.sh BUILD_DIR CONSUMER_SOURCE_DIR C_COMPILER
set -eu
build=$1 consumer=$2 cc=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

echo "== install components"
# Each component installs exactly these files (relative to its prefix; the
# multiarch folder and the build type in the CMake file name left out).
check_component() {
  comp=$1 expected=$2
  cprefix=$work/comp-$comp
  cmake --install "$build" --prefix "$cprefix" --component "$comp" >"$work/comp.log" || { cat "$work/comp.log"; exit 1; }
  got=$( (cd "$cprefix" 2>/dev/null && find . \( -type f -o -type l \)) | sed -e 's|^\./||' \
        -e 's|^lib/[^/]*-linux-gnu/|lib/|' -e 's|voraxlibTargets-[a-z]*\.cmake|voraxlibTargets-CONFIG.cmake|' |
        sort | tr '\n' ' ')
  [ "$got" = "$expected" ] || { printf 'component %s installs: %s\nexpected: %s\n' "$comp" "$got" "$expected"; exit 1; }
}
check_component library "lib/libvoraxlib.so.4 lib/libvoraxlib.so.4.31.0 lib/libvq_last_error.so.4 lib/libvq_last_error.so.4.31.0 "
check_component development "include/velkor.h include/vq_aap.h lib/cmake/voraxlib/voraxlibConfig.cmake \
lib/cmake/voraxlib/voraxlibConfigVersion.cmake lib/cmake/voraxlib/voraxlibTargets-CONFIG.cmake \
lib/cmake/voraxlib/voraxlibTargets.cmake lib/libvoraxlib.so lib/pkgconfig/voraxlib.pc "
check_component pkcs11 "lib/pkcs11/libvoraxp11.so lib/pkcs11/libvoraxp11.so.4 lib/pkcs11/libvoraxp11.so.4.31.0 share/p11-kit/modules/voraxp11.module "
check_component engine "lib/engines-3/velkor.so "
check_component csp "lib/libvoraxcsp.so lib/libvoraxcsp.so.4 lib/libvoraxcsp.so.4.31.0 "
check_component nativehost "bin/velkornh share/velkornh/com.velkor.velkornh.json "
check_component Unspecified ""

echo "== the engine under OpenSSL's own prefix"
# Installed with OpenSSL's prefix, whatever prefix the build was configured
# with, the engine goes into OpenSSL's own engines folder and nowhere else.
ossl_prefix=$(pkg-config --variable=prefix libcrypto)
ossl_engines=$(pkg-config --variable=enginesdir libcrypto)
DESTDIR=$work/destdir cmake --install "$build" --prefix "$ossl_prefix" --component engine >"$work/comp.log" ||
  { cat "$work/comp.log"; exit 1; }
got=$( (cd "$work/destdir" && find . -type f) | sed -e 's|^\.||' | tr '\n' ' ')
[ "$got" = "$ossl_engines/velkor.so " ] || { echo "the engine went to: $got, not $ossl_engines"; exit 1; }

echo "== a staged install lists its files by the prefix"
# As install() lists the files it copies: by the prefix, never with DESTDIR,
# the files written by install code (p11-kit's module file, the host
# manifest) too.
for component in pkcs11 nativehost; do
  DESTDIR=$work/staged cmake --install "$build" --prefix "$prefix" --component $component >"$work/comp.log" ||
    { cat "$work/comp.log"; exit 1; }
  staged=$(grep -c "^$work/staged" "$build/install_manifest_$component.txt" || true)
  [ "$staged" = 0 ] || { echo "install_manifest_$component.txt names the staging folder:"
    cat "$build/install_manifest_$component.txt"; exit 1; }
done

echo "== the written files are everyone's to read under root's umask 027"
# p11-kit's module file and the host manifest are written by install code,
# not copied: each user's p11-kit and browser must read them all the same.
for component in pkcs11 nativehost; do
  ( umask 027 && cmake --install "$build" --prefix "$work/umask027" --component $component >"$work/comp.log" ) ||
    { cat "$work/comp.log"; exit 1; }
done
for written in share/p11-kit/modules/voraxp11.module share/velkornh/com.velkor.velkornh.json; do
  mode=$(stat -c %a "$work/umask027/$written")
  [ "$mode" = 644 ] || { echo "$written installed $mode under umask 027, not 644"; exit 1; }
done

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
# No run path: the library is found the system's way, never from a folder
# of the build machine.
if objdump -p "$libdir/libvoraxlib.so.4.31.0" | grep -Eq 'RUNPATH|RPATH'; then
  echo "the installed library carries a run path"; exit 1
fi

echo "== plug-ins"
# The PKCS#11 module and the OpenSSL engine find the installed library from
# wherever the prefix is, without LD_LIBRARY_PATH.
module=$libdir/pkcs11/libvoraxp11.so.4
engine=$libdir/engines-3/velkor.so
for plugin in "$module" "$engine"; do
  [ -f "$plugin" ] || { echo "missing: $plugin"; exit 1; }
  found=$(ldd "$plugin" | awk '/libvoraxlib\.so\.4 =>/ {print $3}')
  [ -n "$found" ] && [ "$(realpath "$found")" = "$(realpath "$libdir/libvoraxlib.so.4")" ] ||
    { echo "$plugin does not find the installed library:"; ldd "$plugin"; exit 1; }
done
# p11-kit's module file names the installed module; p11-kit reads a user's
# module files only for an ordinary user, so the check runs as one.
modfile=$prefix/share/p11-kit/modules/voraxp11.module
[ "$(cat "$modfile")" = "module: $module" ] || { echo "bad $modfile:"; cat "$modfile"; exit 1; }
home=$work/home
mkdir -p "$home/.config/pkcs11/modules"
cp "$modfile" "$home/.config/pkcs11/modules/"
chmod -R a+rX "$work"
listing=$work/p11kit.txt
if [ "$(id -u)" = 0 ]; then
  setpriv --reuid=nobody --regid=nogroup --clear-groups --reset-env -- \
    env HOME="$home" MIRVAX_PKCS11_USER=installcheck p11-kit list-modules >"$listing" 2>&1 || true
else
  env HOME="$home" XDG_CONFIG_HOME="$home/.config" MIRVAX_PKCS11_USER=installcheck \
    p11-kit list-modules >"$listing" 2>&1 || true
fi
grep -q "^voraxp11: $module" "$listing" && grep -q "library-description: Velkor HSM" "$listing" ||
  { echo "p11-kit does not list the module:"; cat "$listing"; exit 1; }

echo "== pkg-config"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
[ "$(pkg-config --modversion voraxlib)" = "4.31.0" ] || { echo "pkg-config version"; exit 1; }
# shellcheck disable=SC2046
"$cc" -std=c11 -Wall -Wextra -Werror -o "$work/consumer_pc" "$consumer/consumer.c" $(pkg-config --cflags --libs voraxlib)
LD_LIBRARY_PATH="$libdir" "$work/consumer_pc"

echo "== log file mode"
mkdir "$work/logs"
( umask 022; LD_LIBRARY_PATH="$libdir" HSM_LOG_DIR="$work/logs" HSM_LIB_LOGLEVEL=3 "$work/consumer_pc" >/dev/null )
log=$(find "$work/logs" -name 'voraxlib_*.log' -print -quit)
[ -n "$log" ] || { echo "no log written"; exit 1; }
[ "$(stat -c %a "$log")" = "600" ] || { echo "log mode is $(stat -c %a "$log")"; exit 1; }

echo "== engine found by id"
engines=$(dirname "$(find "$prefix" -name velkor.so -print -quit)")
[ -n "$engines" ] || { echo "velkor.so not installed"; exit 1; }
OPENSSL_ENGINES="$engines" openssl engine velkor >"$work/engine.log" 2>&1 || { cat "$work/engine.log"; exit 1; }
grep -q "(velkor) Velkor engine support" "$work/engine.log" || { cat "$work/engine.log"; exit 1; }

echo "== native-messaging host"
# The installed host finds the installed library and answers one framed
# request; its manifest names it by its installed path.
manifest=$prefix/share/velkornh/com.velkor.velkornh.json
grep -q "\"path\": \"$prefix/bin/velkornh\"" "$manifest" || { cat "$manifest"; exit 1; }
reply=$(printf '\030\000\000\000{"command":"getVersion"}' | HSM_LOG_PATH="$work/nh.log" "$prefix/bin/velkornh" | tail -c +5)
[ "$reply" = '{"status":0,"version":"4.31.0.0"}' ] || { echo "velkornh answered: $reply"; exit 1; }

echo "== find_package"
cmake -S "$consumer" -B "$work/consumer_build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
  >"$work/consumer_cfg.log" 2>&1 || { cat "$work/consumer_cfg.log"; exit 1; }
cmake --build "$work/consumer_build" >"$work/consumer_build.log" 2>&1 || { cat "$work/consumer_build.log"; exit 1; }
# The imported target carries the library's path, so the program runs
# without LD_LIBRARY_PATH (CMake sets the run path of build-tree binaries).
"$work/consumer_build/consumer"

echo "== uninstall as README.md says"
# Every file the install wrote is in install_manifest.txt, those written by
# install code too (p11-kit's module file, the host manifest): removing what
# it lists, and the folders that leaves empty, leaves nothing behind.
xargs -d '\n' rm -f -- < "$build/install_manifest.txt"
rmdir --ignore-fail-on-non-empty "$prefix/share/velkornh" "$libdir/cmake/voraxlib" "$libdir/pkcs11"
left=$(find "$prefix" -not -type d | sort | tr '\n' ' ')
[ -z "$left" ] || { echo "left behind after the uninstall: $left"; exit 1; }
for own in "$prefix/share/velkornh" "$libdir/cmake/voraxlib" "$libdir/pkcs11"; do
  if [ -e "$own" ]; then echo "left behind after the uninstall: $own"; exit 1; fi
done
echo "install test passed"
