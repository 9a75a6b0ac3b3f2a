#!/usr/bin/env bash
# Replication of one appliance to another: two kestran-appliance processes on loopback
# addresses (pools in /dev/shm). Generation 1 (MiB of database-like rows: unique, compressible)
# is backed up to A through the shipped plug-in and copied A to B by the replicate mode; beside
# it, another such image backed up straight into B is the stream to compare with. Generation 2
# (generation 1 with about 3 % rewritten and an insertion that moves what follows) is backed up
# to A and copied; then a run over the unchanged store. For each generation it prints the bytes
# A sent B (the replicate mode's summary) beside what the plug-in sent A.
# Usage: replica_figure.sh [build dir] [MiB]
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
  printf 'REMOTE=%s:db2\nUSERNAME=db2inst1\nPASSWORD=figure password\nSTORE_PASSWORD_SHA_AES=figure01\nSTORE_PASSWORD_SHA256_AES256=00112233445566778899aabbccddeeff\nTCP_NODELAY=1\nDEBUG_LEVEL=DEBUG\n' \
    "$address" > "$work/$side.conf"
done
for _ in $(seq 300); do
  grep -q ready "$work/a.out" && grep -q ready "$work/b.out" && break
  sleep 0.1
done
# Rows of a table: an ascending key, a name, amounts and dates drawn from the seed; MiB of
# them into the file named.
rows() {
  mawk -v seed="$1" -v limit=$(($2 << 20)) 'BEGIN {
    srand(seed); split("alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima", w, " ");
    while (n < limit) {
      line = sprintf("%012d|%-16s|%-16s|%12.2f|%12.2f|2024-%02d-%02d|%08x%08x|%s\n", id++, w[int(rand() * 12) + 1],
                     w[int(rand() * 12) + 1], rand() * 1e6, rand() * 1e4, int(rand() * 12) + 1, int(rand() * 28) + 1,
                     int(rand() * 4294967295), int(rand() * 4294967295), (rand() < 0.5 ? "open" : "closed"));
      printf "%s", line; n += length(line);
    }
  }' > "$3"
  truncate -s $(($2 << 20)) "$3"
}
rows 1 "$mib" "$work/image1"
rows 3 "$mib" "$work/image3"
# Generation 2: a 64 KiB run rewritten every 2 MiB, and 5000 bytes inserted in the middle.
cp "$work/image1" "$work/image2.base"
rows 2 $(((mib + 31) / 32)) "$work/rewrites"
for ((k = 0; k < mib / 2; k++)); do
  dd if="$work/rewrites" of="$work/image2.base" bs=64K skip=$((k % (((mib + 31) / 32) * 16))) seek=$((32 * k + 7)) \
     count=1 conv=notrunc status=none
done
half=$(((mib << 20) / 2 + 1))
rows 4 1 "$work/inserted"
truncate -s 5000 "$work/inserted"
{ head -c "$half" "$work/image2.base"; cat "$work/inserted"; tail -c +$((half + 1)) "$work/image2.base"; } > "$work/image2"
vt() { HOME=$work/home-$1 "$vtool" -l "$plugin" -c "$work/$1.conf" -s dbhost -i db2inst1 -a SAMPLE "${@:2}" > /dev/null; }
mkdir "$work/home-a" "$work/home-b"
# What the plug-in's streams to A sent, summed over its log so far.
plugin_sent() {
  find "$work/home-a/.local/share/KESTRAN-db2-backup/logs" -name '*.log' -type f -exec cat {} + |
    grep -o 'Bytes actual_tx=[0-9]*' | cut -d= -f2 | paste -sd+ | bc
}
now() { date +%s.%N; }
rate() { echo "scale=1; $mib * 1.048576 / ($2 - $1)" | bc; }
run() { "$app" --address "$a" --dir "$work/a" --replicate-to "$b" "${settings[@]}"; }
vt a backup images 20240101000000 -x "$work/image1"
sent1=$(plugin_sent)
s=$(now); vt b backup images 20240101000001 -x "$work/image3"; e=$(now)
echo "db2vtool backup of $mib MiB unique into B: $(rate "$s" "$e") MB/s"
s=$(now); out=$(run); e=$(now)
echo "replication of $mib MiB unique A to B (whole run): $(rate "$s" "$e") MB/s"
echo "generation 1: $out (the plug-in sent A $sent1 bytes)"
vt a backup images 20240102000000 -x "$work/image2"
sent2=$(($(plugin_sent) - sent1))
out=$(run)
echo "generation 2: $out (the plug-in sent A $sent2 bytes)"
s=$(now); out=$(run); e=$(now)
echo "run over the unchanged store: $(echo "$e - $s" | bc) s: $out"
