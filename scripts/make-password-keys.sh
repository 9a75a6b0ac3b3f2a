#!/usr/bin/env bash
# Creates the RSA key pair (4096 bits, PEM, PKCS#1) that protects "Enc:" passwords in the
# plug-in's configuration: the private key, which the plug-in reads, mode 0600 and owned by
# the Db2 instance owner; the public key, which db2vencrypt reads, mode 0644.
set -euo pipefail

usage() {
  cat <<'EOF'
Usage: make-password-keys.sh [-d DIRECTORY] [-o OWNER] [-f]

Creates KESTRANPasswordPrivate.pem and KESTRANPasswordPublic.pem in DIRECTORY
(default /opt/kestran/Db2, the place the plug-in looks unless ENC_PRIVATE_KEY_FILE and
ENC_PUBLIC_KEY_FILE name others).

  -d DIRECTORY  where the keys go; created when missing
  -o OWNER      the Db2 instance owner, who alone may read the private key
                (default: the user running this script; required when that is root)
  -f            replace existing keys: passwords protected with the old pair no longer
                decrypt and must be protected again
EOF
}

dir=/opt/kestran/Db2
owner=""
force=0
while getopts ":d:o:fh" opt; do
  case $opt in
    d) dir=$OPTARG ;;
    o) owner=$OPTARG ;;
    f) force=1 ;;
    h) usage; exit 0 ;;
    *) usage >&2; exit 1 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -eq 0 ] || { usage >&2; exit 1; }

if [ -z "$owner" ]; then
  if [ "$(id -u)" -eq 0 ]; then
    echo "make-password-keys.sh: name the Db2 instance owner with -o (the plug-in runs as that user)" >&2
    exit 1
  fi
  owner=$(id -un)
fi
id -u "$owner" >/dev/null 2>&1 || { echo "make-password-keys.sh: no such user: $owner" >&2; exit 1; }
command -v openssl >/dev/null || { echo "make-password-keys.sh: the openssl program is needed" >&2; exit 1; }

private="$dir/KESTRANPasswordPrivate.pem"
public="$dir/KESTRANPasswordPublic.pem"
if [ $force -eq 0 ] && { [ -e "$private" ] || [ -e "$public" ]; }; then
  echo "make-password-keys.sh: $private or $public exists; -f replaces the pair" >&2
  exit 1
fi

# Nothing this script writes is ever readable by others, not even for a moment.
umask 077
if [ ! -d "$dir" ]; then
  mkdir -p "$dir"
  chmod 0755 "$dir"
fi

new_private=$(mktemp "$dir/.KESTRANPasswordPrivate.XXXXXX")
new_public=$(mktemp "$dir/.KESTRANPasswordPublic.XXXXXX")
trap 'rm -f "$new_private" "$new_public"' EXIT

openssl genrsa -traditional -out "$new_private" 4096 2>/dev/null
openssl rsa -in "$new_private" -RSAPublicKey_out -out "$new_public" 2>/dev/null
chmod 0600 "$new_private"
chmod 0644 "$new_public"
chown "$owner:" "$new_private" "$new_public"
# Renamed into place, so a reader sees the old key or the whole new one.
mv -f "$new_private" "$private"
mv -f "$new_public" "$public"
trap - EXIT

echo "private key: $private (mode 0600, owner $owner)"
echo "public key:  $public"
echo "Protect a password with: db2vencrypt -k $public"
