#!/usr/bin/env bash
# Replication speed of unique data beside one db2vtool backup stream into the target: two
# kestran-appliance processes on loopback addresses (pools in /dev/shm), 64 MiB of random data
# backed up to A through the shipped plug-in, then copied A to B by the replicate mode; a second
# 64 MiB image backed up straight into B is the stream to compare with. Then a run over the
# unchanged store. Usage: replica_figure.sh [build dir] [MiB]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build}
mib=${2:-64}
app=$build/tools/appliance/kestran-appliance
vtool=$build/app/db2vtool/db2vtool
plugin=$build/lib/db2/libKESTRANdb2.so
work=$(mktemp -d /dev/shm/replica-figure.XXXXXX)
a=127.0.171.1
b=127.0.171.2
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait; rm -rf "$work"' EXIT
settings=(--set share=db2 --set user=db2inst1 --set "password=figure password" --set store=1
          --set store_password_sha_aes=figure01 --set store_password_sha256_aes256=00112233445566778899aabbccddeeff
          --set "store_pool_setting=ClusterHeaderCacheSize 4194304")
for side in a b; do
  address=${!side}
  mkdir "$work/$side"
  "$app" --address "$address" --dir "$work/$side" "${settings[@]}" > "$work/$side.out" 2>&1 &
  pids+=($!)
  printf 'REMOTE=%s:db2\nUSERNAME=db2inst1\nPASSWORD=figure password\nSTORE_PASSWORD_SHA_AES=figure01\nSTORE_PASSWORD_SHA256_AES256=00112233445566778899aabbccddeeff\nTCP_NODELAY=1\nDEBUG_LEVEL=ERROR\n' \
    "$address" > "$work/$side.conf"
done
for _ in $(seq 300); do
  grep -q ready "$work/a.out" && grep -q ready "$work/b.out" && break
  sleep 0.1
done
head -c $((mib << 20)) /dev/urandom > "$work/image1"
head -c $((mib << 20)) /dev/urandom > "$work/image2"
vt() { HOME=$work "$vtool" -l "$plugin" -c "$work/$1.conf" -s dbhost -i db2inst1 -a SAMPLE "${@:2}" > /dev/null; }
now() { date +%s.%N; }
rate() { echo "scale=1; $mib * 1.048576 / ($2 - $1)" | bc; }
vt a backup images 20240101000000 -x "$work/image1"
s=$(now); vt b backup images 20240101000001 -x "$work/image2"; e=$(now)
echo "db2vtool backup of $mib MiB unique into B: $(rate "$s" "$e") MB/s"
s=$(now); "$app" --address "$a" --dir "$work/a" --replicate-to "$b" "${settings[@]}"; e=$(now)
echo "replication of $mib MiB unique A to B (whole run): $(rate "$s" "$e") MB/s"
s=$(now); "$app" --address "$a" --dir "$work/a" --replicate-to "$b" "${settings[@]}"; e=$(now)
echo "run over the unchanged store: $(echo "$e - $s" | bc) s"
