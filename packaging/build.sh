#!/usr/bin/env bash
# Builds function.zip for the provided.al2023 / provided.al2 runtimes:
#   bootstrap        the executable, its ELF interpreter and run path pointed
#                    into the package, so it never uses the target's C library
#   lib/             the dynamic loader and every shared library it needs
# The binary's symbols and debug sections (abort stack frames name function,
# file and line) travel xz-compressed in its .gnu_debugdata section; the
# libraries lose their symbol tables for size.
# Before zipping, the staged package is resolved with its own loader and the
# build fails if any library would come from outside lib/.
# Usage: packaging/build.sh [BOOTSTRAP] [OUT_ZIP]
#   BOOTSTRAP defaults to a fresh release build (build/release/bootstrap),
#   OUT_ZIP to build/function.zip. PACKAGE_COMPRESSION=fast compresses
#   least (zip -1, xz -1), for tests that unpack the package on the spot; the
#   default is the smallest package.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bootstrap=${1:-}
out=${2:-$root/build/function.zip}
if [ -z "$bootstrap" ]; then
  cmake --preset release -S "$root" >/dev/null
  cmake --build "$root/build/release" --target bootstrap >/dev/null
  bootstrap=$root/build/release/bootstrap
fi
die() { echo "build.sh: $*" >&2; exit 1; }
case ${PACKAGE_COMPRESSION:-small} in
  small) zip_level=-9 xz_level=-6 ;;
  fast) zip_level=-1 xz_level=-1 ;;
  *) die "PACKAGE_COMPRESSION=$PACKAGE_COMPRESSION: want small or fast" ;;
esac
[ -f "$bootstrap" ] && [ -x "$bootstrap" ] || die "no executable at $bootstrap"
case $out in /*) ;; *) out=$PWD/$out ;; esac

# The directory Lambda unpacks the package into.
task_root=/var/task

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/lib"
cp "$bootstrap" "$stage/bootstrap"

# The frames of an abort are read by libbacktrace from the binary's DWARF (line
# tables and the calls inlined at each address) and symbol table. Deflated by
# zip they are nearly half the package; xz makes them half that size, and
# libbacktrace reads them from .gnu_debugdata, an xz-compressed ELF file holding
# them, which it unpacks at the first abort only (about 0.2 s for the release
# build, once per process since an abort ends it; start-up never reads the
# section). One xz block (-T1): the form libbacktrace reads.
# xz takes seconds, so it runs while the libraries are gathered.
objcopy --only-keep-debug "$stage/bootstrap" "$stage/debugdata"
xz -T1 "$xz_level" -c "$stage/debugdata" >"$stage/debugdata.xz" &
compressing=$!

interp=$(patchelf --print-interpreter "$bootstrap")
loader=$(basename "$interp")
cp -L "$interp" "$stage/lib/$loader"
chmod 755 "$stage/lib/$loader"  # the kernel maps it only when it is executable

# Every library the loader resolves for the binary, transitively.
deps=$(env -u LD_LIBRARY_PATH -u LD_PRELOAD ldd "$bootstrap")
if grep -q 'not found' <<<"$deps"; then
  die "unresolved libraries:"$'\n'"$(grep 'not found' <<<"$deps")"
fi
awk '/=> \// {print $3}' <<<"$deps" | while read -r lib; do
  cp -L "$lib" "$stage/lib/$(basename "$lib")"
done

# Libraries of protocols the function never speaks (RTMP, LDAP, GSS-API) give
# way to stand-ins with their names and symbols (see stub_libraries.py); the
# libraries that only they needed (GnuTLS, Kerberos, SASL, ...) drop out below.
stubs=()
for lib in "$stage"/lib/*; do
  case $(basename "$lib") in
    librtmp.so.* | libldap-*.so.* | liblber-*.so.* | libgssapi_krb5.so.*) stubs+=("$(basename "$lib")") ;;
  esac
done
if ((${#stubs[@]})); then
  python3 "$root/packaging/stub_libraries.py" "$stage" "${stubs[@]}" >/dev/null
fi

wait "$compressing"
objcopy --strip-all --add-section .gnu_debugdata="$stage/debugdata.xz" "$stage/bootstrap"
rm "$stage/debugdata" "$stage/debugdata.xz"

# DT_RPATH (not RUNPATH) so the libraries' own dependencies resolve from lib/
# too. $ORIGIN needs /proc/self/exe; the absolute task root after it serves
# where /proc is not mounted. A library with a RUNPATH of its own would ignore
# the binary's RPATH for its dependencies, so its run path is pointed at lib/.
patchelf --set-interpreter "$task_root/lib/$loader" \
         --force-rpath --set-rpath "\$ORIGIN/lib:$task_root/lib" "$stage/bootstrap"
chmod 755 "$stage/bootstrap"
for lib in "$stage"/lib/*.so*; do
  [ "$(basename "$lib")" = "$loader" ] && continue
  if [ -n "$(patchelf --print-rpath "$lib")" ]; then
    patchelf --set-rpath '$ORIGIN' "$lib"
  fi
  strip --strip-unneeded "$lib"
done

# Resolve the staged package with its own loader, the system's cache ignored:
# every library must come from lib/ (a miss there would fall through to the
# build machine's /lib and hide until the package runs elsewhere), and what
# the loader does not load is removed.
resolve() {  # fails on a missing library or symbol version too
  local out
  out=$(env -u LD_LIBRARY_PATH -u LD_PRELOAD "$stage/lib/$loader" --inhibit-cache --list "$stage/bootstrap" 2>&1) \
    && ! grep -q 'not found' <<<"$out" || { echo "$out"; return 1; }
  echo "$out"
}
listing=$(resolve) || die "the staged package does not load:"$'\n'"$listing"
outside=$(awk -v lib="$stage/lib/" '$2 == "=>" && index($3, lib) != 1 {print}' <<<"$listing")
[ -z "$outside" ] || die "libraries resolved outside the package:"$'\n'"$outside"
for lib in "$stage"/lib/*; do
  name=$(basename "$lib")
  [ "$name" = "$loader" ] || grep -qF "$stage/lib/$name " <<<"$listing" || rm "$lib"
done
listing=$(resolve) || die "the staged package does not load after pruning:"$'\n'"$listing"

mkdir -p "$(dirname "$out")"
rm -f "$out"
(cd "$stage" && zip -q "$zip_level" -r -y -X "$out" bootstrap lib)
echo "$out $(stat -c %s "$out") bytes"
