#!/usr/bin/env bash
# A site that rotates its backups, on a disk of its own: a kestran-appliance whose directory is
# a tmpfs of the size given (in a mount namespace of this script's own; run as root), compacting
# every second. Round 0 first backs up two kept images and a kept log. Each round then backs up
# images of 2 MiB of random bytes through the shipped plug-in until one is refused, restores the
# first and the last of them, deletes all but the kept ones, and waits for a compaction that
# began after the deletes. It prints a line a round: the images that fit, the free room after
# the deletes and the compaction, the bytes the pool's cluster header log and its index take, and
# those of the appliance's and the store's logs (in its directory, on the same disk).
# Usage: rotation_figure.sh [build dir] [disk MiB] [rounds] [images a round at most]
# The plug-in turns Nagle off (TCP_NODELAY=1), as the other figures' do: each request would
# otherwise wait for the appliance's delayed acknowledgement of the one before.
# KESTRAN_ROTATION_SETTINGS, when set, holds further --set lines for the appliance (words).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
mib=${2:-64}
rounds=${3:-10}
most=${4:-100000}
if [ -z "${ROTATION_FIGURE_INSIDE:-}" ]; then
  exec env ROTATION_FIGURE_INSIDE=1 unshare -m --propagation private "$0" "$build" "$mib" "$rounds" "$most"
fi
app=$build/tools/appliance/kestran-appliance
vtool=$build/app/db2vtool/db2vtool
plugin=$build/lib/db2/libKESTRANdb2.so
work=$(mktemp -d /tmp/rotation-figure.XXXXXX)
mkdir "$work/disk"
mount -t tmpfs -o "size=${mib}m" tmpfs "$work/disk"
pid=
trap '[ -z "$pid" ] || { kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; }; umount -l "$work/disk"; rm -rf "$work"' EXIT
address=127.0.$((RANDOM % 200 + 20)).$((RANDOM % 200 + 2))
dir=$work/disk/appliance
# shellcheck disable=SC2086
"$app" --address "$address" --dir "$dir" --set share=db2 --set user=db2inst1 --set "password=figure password" \
  --set store=1 --set store_password_sha_aes=figure01 \
  --set store_password_sha256_aes256=00112233445566778899aabbccddeeff --set store_compact_interval=1 \
  ${KESTRAN_ROTATION_SETTINGS:-} >"$work/appliance.out" 2>&1 &
pid=$!
until grep -q ready "$work/appliance.out"; do
  if ! kill -0 "$pid" 2>/dev/null; then
    cat "$work/appliance.out" >&2
    exit 1
  fi
  sleep 0.1
done
printf 'REMOTE=%s:db2\nUSERNAME=db2inst1\nPASSWORD=figure password\nSTORE_PASSWORD_SHA_AES=figure01\nSTORE_PASSWORD_SHA256_AES256=00112233445566778899aabbccddeeff\nTCP_NODELAY=1\n' \
  "$address" >"$work/plugin.conf"
export HOME=$work
vt() { "$vtool" -l "$plugin" -c "$work/plugin.conf" -s dbhost -i db2inst1 -a SAMPLE "$@" >"$work/vtool.out" 2>&1; }
free_bytes() { stat -f -c '%a * %S' "$work/disk" | bc; }
header_bytes() { du -sB1 "$dir/pool/clusters/cluster_headers"* 2>/dev/null | awk '{ s += $1 } END { print s + 0 }'; }
log_bytes() { du -cB1 "$dir"/*.log* 2>/dev/null | tail -1 | cut -f1; }
compactions() { grep -c 'the pool is compacted' "$dir/appliance.log" || true; }
log_inode() { stat -c %i "$dir/appliance.log" 2>/dev/null || echo 0; }
image() { head -c $((2 << 20)) /dev/urandom >"$work/image"; }

grep -i 'header log' "$dir/appliance.log" || true
for kept in 20240101000001 20240101000002; do
  image
  vt --force backup images "$kept" -x "$work/image"
done
head -c $((256 << 10)) /dev/urandom >"$work/log"
vt --force backup logs chain=1 sequence=1 -x "$work/log"
n=100000
echo "round images free-after-deletes-MiB header-log-MiB logs-MiB seconds"
for ((round = 0; round < rounds; round++)); do
  started=$(date +%s.%N)
  fitted=()
  while ((${#fitted[@]} < most)); do
    image
    n=$((n + 1))
    if ! vt --force backup images "2024020${n}0" -x "$work/image"; then
      grep -q "out of space" "$work/vtool.out" || { cat "$work/vtool.out" >&2; exit 1; }
      break
    fi
    fitted+=("2024020${n}0")
    cp "$work/image" "$work/last"
  done
  if ((${#fitted[@]} > 0)); then
    vt restore images "${fitted[0]}" -d "$work/restored"
    vt restore images "${fitted[-1]}" -d "$work/restored"
    cmp -s "$work/last" "$work/restored/1" || { echo "round $round: the last image restored other bytes" >&2; exit 1; }
    rm -rf "$work/restored"
  fi
  for timestamp in "${fitted[@]}"; do vt --force delete images "$timestamp"; done
  # Two compactions logged after the deletes; appliance.log may be moved aside meanwhile, and
  # then counts from none.
  began=$(compactions)
  inode=$(log_inode)
  until { [ "$(log_inode)" = "$inode" ] || began=0 inode=$(log_inode); (($(compactions) >= began + 2)); }; do
    sleep 0.2
  done
  awk -v r="$round" -v i="${#fitted[@]}" -v f="$(free_bytes)" -v h="$(header_bytes)" -v l="$(log_bytes)" \
    -v s="$started" -v e="$(date +%s.%N)" \
    'BEGIN { printf "%5d %6d %10.2f %10.2f %8.2f %7.1f\n", r, i, f / 1048576, h / 1048576, l / 1048576, e - s }'
done
