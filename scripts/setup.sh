#!/usr/bin/env bash
# Prepares a Debian machine to build and test the client: the cross compiler, Wine, Xvfb and the
# libraries from Debian's packages, the Dear ImGui and cpp-httplib sources from Debian's source
# packages and the OpenVR SDK header from Debian 12's libopenvr-dev, unpacked into third_party/.
# Safe to run again: a ready machine is left as it is.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
third_party="$repo/third_party"

apt_packages=(
  cmake ninja-build g++-mingw-w64-x86-64-posix wine wine64 xvfb xauth
  nlohmann-json3-dev googletest dpkg-dev xz-utils imagemagick x11-apps
)

# Source packages from Debian 13; "name version upstream-dir".
source_packages=(
  "imgui 1.90.1+ds-1 imgui-1.90.1"
  "cpp-httplib 0.18.7-1+deb13u1 cpp-httplib-0.18.7"
)
source_suite=trixie

# The OpenVR SDK header: 1.23.7 speaks the interface versions the client is written for
# ("IVRSystem_022", "IVRApplications_007"); later headers do not. Debian ships it in contrib.
openvr_package="libopenvr-dev 1.23.7~ds1-2 openvr-1.23.7"
openvr_suite=bookworm

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The archive address and keyring come from the machine's own apt sources, so nothing here names
# a host. Deb822 files first, then the one-line format.
debian_archive() {
  local f uri="" keyring=""
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    uri=$(awk '/^URIs:/ && !/security/ {print $2; exit}' "$f")
    keyring=$(awk '/^Signed-By:/ {print $2; exit}' "$f")
    [ -n "$uri" ] && break
  done
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    uri=$(awk '$1 == "deb" && $0 !~ /security/ { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; exit } }' /etc/apt/sources.list)
  fi
  [ -n "$keyring" ] || keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  [ -n "$uri" ] || { echo "setup: no Debian archive found in the apt sources" >&2; return 1; }
  printf '%s %s\n' "$uri" "$keyring"
}

# Checks every file listed under Checksums-Sha256 of a .dsc.
verify_dsc() {
  local dsc=$1 dir
  dir=$(dirname "$dsc")
  awk '/^Checksums-Sha256:/ {on = 1; next} /^[^ ]/ {on = 0} on && NF == 3 {print $1 "  " $3}' "$dsc" \
    | (cd "$dir" && sha256sum --quiet -c -)
}

# apt with a sources list, package lists and caches of its own, so the machine's apt state is untouched.
private_apt_options() {
  local work=$1
  printf '%s\n' -o APT::Sandbox::User=root -o Dir::Etc::SourceList=/dev/null \
    -o Dir::Etc::SourceParts="$work/sources" -o Dir::State::Lists="$work/lists" -o Dir::Cache="$work/cache"
}

fetch_sources() {
  local work lists parts archive uri keyring
  work=$(mktemp -d)
  trap 'rm -rf "$work"' RETURN
  lists="$work/lists"; parts="$work/sources"
  mkdir -p "$lists/partial" "$parts" "$work/cache/archives/partial" "$work/download"
  read -r uri keyring < <(debian_archive)
  cat > "$parts/quorin-sources.sources" <<SRC
Types: deb-src
URIs: $uri
Suites: $source_suite
Components: main
Signed-By: $keyring
SRC
  local apt_opts
  mapfile -t apt_opts < <(private_apt_options "$work")
  apt-get "${apt_opts[@]}" -qq update
  local entry name version dir wanted
  for entry in "${source_packages[@]}"; do
    read -r name version dir <<<"$entry"
    [ -f "$third_party/$dir/.quorin-unpacked" ] && continue
    wanted="$name=$version"
    # A stable suite replaces a revision on a security update and drops the old one: fall back to
    # the suite's current revision of the same upstream version.
    if ! apt-cache "${apt_opts[@]}" showsrc "$name" | grep -qx "Version: $version"; then
      local upstream=${version%-*} current
      current=$(apt-cache "${apt_opts[@]}" showsrc "$name" | awk '/^Version:/ {print $2}' | grep -F "$upstream-" | head -n 1 || true)
      [ -n "$current" ] || { echo "setup: $name $upstream is no longer offered" >&2; return 1; }
      echo "setup: $name $version is gone; using $current"
      wanted="$name=$current"; version=$current
    fi
    (cd "$work/download" && apt-get "${apt_opts[@]}" -qq source --download-only "$wanted")
    local dsc="$work/download/${name}_${version#*:}.dsc"
    [ -f "$dsc" ] || { echo "setup: $dsc was not downloaded" >&2; return 1; }
    verify_dsc "$dsc"
    rm -rf "${third_party:?}/$dir"
    mkdir -p "$third_party"
    # The .dsc was checked against the signed index by apt and its files against the .dsc above.
    dpkg-source --no-check -x "$dsc" "$work/unpacked-$dir" >/dev/null
    mv "$work/unpacked-$dir" "$third_party/$dir"
    echo "$name $version" > "$third_party/$dir/.quorin-unpacked"
    echo "setup: unpacked $name $version"
  done
}

fetch_openvr() {
  local work uri keyring name version dir
  read -r name version dir <<<"$openvr_package"
  work=$(mktemp -d)
  trap 'rm -rf "$work"' RETURN
  mkdir -p "$work/lists/partial" "$work/sources" "$work/cache/archives/partial" "$work/download"
  read -r uri keyring < <(debian_archive)
  cat > "$work/sources/quorin-openvr.sources" <<SRC
Types: deb
URIs: $uri
Suites: $openvr_suite
Components: contrib
Signed-By: $keyring
SRC
  local apt_opts
  mapfile -t apt_opts < <(private_apt_options "$work")
  apt-get "${apt_opts[@]}" -qq update
  # apt checks the package against the signed index before it keeps it.
  (cd "$work/download" && apt-get "${apt_opts[@]}" -qq download "$name=$version")
  local deb
  deb=$(find "$work/download" -maxdepth 1 -name "${name}_*.deb" -print -quit)
  [ -n "$deb" ] || { echo "setup: $name $version was not downloaded" >&2; return 1; }
  dpkg-deb -x "$deb" "$work/unpacked"
  [ -f "$work/unpacked/usr/include/openvr/openvr.h" ] || { echo "setup: $name has no openvr.h" >&2; return 1; }
  rm -rf "${third_party:?}/$dir"
  mkdir -p "$third_party/$dir"
  mv "$work/unpacked/usr/include" "$third_party/$dir/include"
  cp "$work/unpacked/usr/share/doc/$name/copyright" "$third_party/$dir/copyright"
  echo "$name $version" > "$third_party/$dir/.quorin-unpacked"
  echo "setup: unpacked $name $version"
}

need_fetch=0
for entry in "${source_packages[@]}"; do
  read -r _ _ dir <<<"$entry"
  [ -f "$third_party/$dir/.quorin-unpacked" ] || need_fetch=1
done
[ "$need_fetch" -eq 0 ] || fetch_sources
read -r _ _ openvr_dir <<<"$openvr_package"
[ -f "$third_party/$openvr_dir/.quorin-unpacked" ] || fetch_openvr
echo "setup: ready"
