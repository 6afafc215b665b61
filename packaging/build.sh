#!/usr/bin/env bash
# Builds function.zip for the provided.al2023 / provided.al2 runtimes:
#   bootstrap        the executable, its ELF interpreter and run path pointed
#                    into the package, so it never uses the target's C library
#   lib/             the dynamic loader and every shared library it needs
# Usage: packaging/build.sh [BOOTSTRAP] [OUT_ZIP]
#   BOOTSTRAP defaults to a fresh release build (build/release/bootstrap),
#   OUT_ZIP to build/function.zip.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bootstrap=${1:-}
out=${2:-$root/build/function.zip}
if [ -z "$bootstrap" ]; then
  cmake --preset release -S "$root" >/dev/null
  cmake --build "$root/build/release" --target bootstrap >/dev/null
  bootstrap=$root/build/release/bootstrap
fi
# The directory Lambda unpacks the package into.
task_root=/var/task

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/lib"
cp "$bootstrap" "$stage/bootstrap"

interp=$(patchelf --print-interpreter "$bootstrap")
cp -L "$interp" "$stage/lib/$(basename "$interp")"
# Every library the loader resolves for the binary, transitively.
ldd "$bootstrap" | awk '/=> \// {print $3}' | while read -r lib; do
  cp -L "$lib" "$stage/lib/$(basename "$lib")"
done

# DT_RPATH (not RUNPATH) so the libraries' own dependencies resolve from lib/ too.
patchelf --set-interpreter "$task_root/lib/$(basename "$interp")" \
         --force-rpath --set-rpath '$ORIGIN/lib' "$stage/bootstrap"
chmod 755 "$stage/bootstrap"
# Debug sections beyond line tables are not needed at run time; libraries
# lose their symbol tables for size, the binary keeps its line tables.
strip --strip-unneeded "$stage"/lib/*.so* 2>/dev/null || true

mkdir -p "$(dirname "$out")"
rm -f "$out"
(cd "$stage" && zip -q -9 -r -y "$out" bootstrap lib)
echo "$out $(stat -c %s "$out") bytes"
