#!/usr/bin/env bash
# The Windows driver package as scripts/windows-driver-package.py makes it:
# the INF binds the instrument's hardware id to WinUSB under the program's
# generic-driver interface class; the catalog lists the INF's SHA-1 hash;
# without a certificate it stays unsigned and the script says so; with one,
# osslsigncode's signature verifies, and a catalog made for another INF does
# not list this one.
#   tests/tools/windows_driver_package_test.sh SOURCE_DIR
set -euo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
check() { # check DESCRIPTION COMMAND...
  if "${@:2}" >/dev/null 2>&1; then echo "ok: $1"; else echo "FAILED: $1" >&2; status=1; fi
}
# The hash in the catalog, as openssl prints a member's digest.
listed() { # listed CATALOG FILE
  local hash
  hash=$(sha1sum "$2" | cut -d' ' -f1 | tr a-f A-F)
  openssl asn1parse -inform DER -in "$1" | grep "OCTET STRING *\[HEX DUMP\]:$hash\$" >/dev/null
}
export -f listed

SOURCE_DATE_EPOCH=1700000000 "$src/scripts/windows-driver-package.py" "$work/unsigned" >"$work/unsigned.log"
inf=$work/unsigned/lumo-q7l.inf
check "the build says the catalog is not signed" grep -q "NOT signed" "$work/unsigned.log"
check "INF binds the instrument" grep -q '^%Instrument% = Instrument_Install, USB\\VID_2B5F&PID_000C' "$inf"
check "INF registers the generic-driver interface class" \
  grep -q 'DeviceInterfaceGUIDs,0x10000,"{86289EB8-0641-44B6-871B-F7BE9E51FE95}"' "$inf"
check "INF takes WinUSB" grep -q '^Include = winusb.inf' "$inf"
check "INF names its catalog" grep -q '^CatalogFile = lumo-q7l.cat' "$inf"
check "INF has Windows line ends" grep -q $'\r$' "$inf"
check "INF has no placeholder left" bash -c '! grep -q "@[A-Z_]*@" "$0"' "$inf"
check "catalog lists the INF's hash" listed "$work/unsigned/lumo-q7l.cat" "$inf"
cp "$inf" "$work/other.inf"
echo "; changed" >>"$work/other.inf"
check "catalog does not list another INF" bash -c '! listed "$0" "$1"' "$work/unsigned/lumo-q7l.cat" "$work/other.inf"
check "the same sources make the same catalog" bash -c \
  'SOURCE_DATE_EPOCH=1700000000 "$0/scripts/windows-driver-package.py" "$1/again" && cmp "$1/again/lumo-q7l.cat" "$1/unsigned/lumo-q7l.cat"' \
  "$src" "$work"

# A throwaway code-signing certificate.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 1 \
  -subj "/CN=Lumo driver package test" -addext "extendedKeyUsage=codeSigning" 2>/dev/null
LUMO_DRIVER_CERT=$work/cert.pem LUMO_DRIVER_KEY=$work/key.pem \
  "$src/scripts/windows-driver-package.py" "$work/signed" >"$work/signed.log"
check "the build says the catalog is signed" grep -q "catalog signed" "$work/signed.log"
check "the signature verifies" osslsigncode verify -CAfile "$work/cert.pem" -in "$work/signed/lumo-q7l.cat"
check "the signed catalog lists the INF's hash" listed "$work/signed/lumo-q7l.cat" "$work/signed/lumo-q7l.inf"
check "a key that does not fit fails the build" bash -c \
  'openssl genrsa -out "$1/other.pem" 2048 2>/dev/null &&
   ! LUMO_DRIVER_CERT=$1/cert.pem LUMO_DRIVER_KEY=$1/other.pem "$0/scripts/windows-driver-package.py" "$1/bad"' \
  "$src" "$work"
exit $status
