#!/usr/bin/env bash
# Builds unison-fsmonitor, the helper `unison -repeat watch` starts on both ends, which Debian's
# unison package does not ship: from Debian's unison source package of the installed version,
# with that package's build dependencies, only the fsmonitor binary. For the side-by-side
# benchmark only (bench/sync_compare.sh); not part of the app's dependencies.
#
# Idempotent: the result is cached in build-fsmonitor/ (beside build/), and a second call only
# prints its path. The deb-src line is kept in a private apt list under that folder, so the
# machine's own apt sources stay as they are.
# Usage: bench/build_unison_fsmonitor.sh   (prints the folder that holds unison-fsmonitor)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${QUARLO_FSMONITOR_DIR:-$root/build-fsmonitor}
bin=$out/bin
# The package of the unison binary itself ("unison" is a package that only depends on it).
program=$(readlink -f "$(command -v unison || true)")
package=$(dpkg-query -S "$program" 2>/dev/null | cut -d: -f1 || true)
[ -n "$package" ] || { echo "unison is not installed (scripts/install-deps)" >&2; exit 1; }
source_name=$(dpkg-query -W -f='${source:Package}' "$package")
version=$(dpkg-query -W -f='${source:Version}' "$package")
if [ -x "$bin/unison-fsmonitor" ] && [ "$(cat "$bin/version" 2>/dev/null)" = "$source_name $version" ]; then
  echo "$bin"
  exit 0
fi
mkdir -p "$out/apt/lists/partial" "$out/apt/parts" "$out/src"

# The suite the machine installs from, as a deb-src line in a private list.
sources=/etc/apt/sources.list.d/debian.sources
uri=http://deb.debian.org/debian
suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
if [ -r "$sources" ]; then
  uri=$(awk '/^URIs:/ {print $2; exit}' "$sources")
  suite=$(awk '/^Suites:/ {print $2; exit}' "$sources")
fi
cat >"$out/apt/sources.list" <<EOF
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri $suite main
EOF
apt_private=(-o "Dir::Etc::SourceList=$out/apt/sources.list" -o "Dir::Etc::SourceParts=$out/apt/parts"
  -o "Dir::State::Lists=$out/apt/lists")
apt-get "${apt_private[@]}" update >&2
(cd "$out/src" && rm -rf unison-*/ && apt-get "${apt_private[@]}" source "$source_name=$version" >&2)
tree=$(find "$out/src" -maxdepth 1 -mindepth 1 -type d -name 'unison-*' | head -n1)
[ -n "$tree" ] || { echo "no unison source tree in $out/src" >&2; exit 1; }

# The package's build dependencies, from its own debian/control, through the machine's apt
# (nothing new is installed when they are there already).
apt-get update >&2
DEBIAN_FRONTEND=noninteractive apt-get build-dep -y --no-install-recommends "$tree" >&2

# Only the fsmonitor: its own make target in the sources' src/ folder, native code as the
# package builds it.
native=false
command -v ocamlopt >/dev/null && native=true
make -C "$tree/src" -j"${QUARLO_BUILD_JOBS:-4}" NATIVE=$native UISTYLE=text unison-fsmonitor >&2
built=$tree/src/unison-fsmonitor
[ -x "$built" ] || { echo "the build made no unison-fsmonitor" >&2; exit 1; }
mkdir -p "$bin"
install -m 0755 "$built" "$bin/unison-fsmonitor"
echo "$source_name $version" >"$bin/version"
echo "$bin"
