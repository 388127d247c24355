#!/usr/bin/env bash
# The 1,000 tunnel-client restarts (tst_QRLSSHTunnelTask's restarts_leave_nothing_behind: no
# process, thread or descriptor left) under AddressSanitizer and LeakSanitizer, in a separate
# build tree (build-asan/). Not part of scripts/test: the instrumented build alone takes long.
# Usage: bench/asan_tunnel_restarts.sh [extra QtTest arguments]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if [ -z "${QUARLO_ASAN_SESSION:-}" ]; then
  generator=()
  command -v ninja >/dev/null 2>&1 && [ ! -f build-asan/Makefile ] && generator=(-G Ninja)
  launcher=()
  command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  if [ ! -f build-asan/CMakeCache.txt ]; then
    cmake -S . -B build-asan "${generator[@]}" "${launcher[@]}" -DCMAKE_BUILD_TYPE=Debug \
      "-DCMAKE_CXX_FLAGS=-fsanitize=address -fno-omit-frame-pointer" \
      "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address" >/dev/null
  fi
  cmake --build build-asan --target tst_QRLSSHTunnelTask --parallel "${QUARLO_ASAN_JOBS:-1}"
  export QUARLO_ASAN_SESSION=1
  exec dbus-run-session -- "$0" "$@"
fi

# Leaks are reported at exit (LSan), any error ends the run with a non-zero status. Only our
# own code counts: the desktop libraries' one-time allocations are suppressed.
suppressions=$(mktemp /tmp/quarlo-lsan.XXXXXX)
trap 'rm -f "$suppressions"' EXIT
cat >"$suppressions" <<'EOF'
leak:libfontconfig
leak:libdbus-1
leak:libglib-2.0
leak:libgio-2.0
EOF
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1
export LSAN_OPTIONS=suppressions=$suppressions:print_suppressions=1
export QT_QPA_PLATFORM=offscreen QUARLO_BUILD_DIR=$root/build-asan
"$root/build-asan/bin/tst_QRLSSHTunnelTask" restarts_leave_nothing_behind "$@"
echo "tst_QRLSSHTunnelTask under ASan/LSan: exit status 0 (no error, no leak)"
