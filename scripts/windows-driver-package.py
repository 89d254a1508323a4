#!/usr/bin/env python3
"""The instrument's driver package for Windows: an INF that binds Windows' own
WinUSB driver to the instrument and a catalog (.cat) that lists the INF's hash,
signed when a certificate and key are given.

    scripts/windows-driver-package.py OUT_DIR

Writes OUT_DIR/lumo-q7l.inf and OUT_DIR/lumo-q7l.cat. The vendor id, product
id and interface-class GUID are read from the program's own sources, so that
the package and the program cannot disagree.

Signing: LUMO_DRIVER_CERT (PEM or DER certificate chain) and LUMO_DRIVER_KEY
(its private key) sign the catalog with osslsigncode (SHA-256);
LUMO_DRIVER_KEY_PASS_FILE names a file holding the key's password, and
LUMO_DRIVER_TIMESTAMP a timestamp server's URL. Without a certificate and key
the catalog stays unsigned, and the script says so: 64-bit Windows installs
such a package only in test mode.

No Debian package makes catalogs, so this script writes one itself: a PKCS #7
SignedData without signers around a certificate trust list (CTL) of the
catalog-list usage whose one member is the INF, hashed whole with SHA-1 (a flat
file), tagged with the hash's hex digits, and carrying its file name, the
Windows versions it is for and its hash as the catalog's member attributes.
osslsigncode then adds the signature as it does to any catalog.
"""

import datetime
import hashlib
import os
import re
import subprocess
import sys
import tempfile
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
INF_NAME = "lumo-q7l.inf"
CAT_NAME = "lumo-q7l.cat"
# Windows 7 to 11, as a catalog names them.
OS_ATTR = "2:6.1,2:6.2,2:6.3,2:10.0"
CATALOG_OS = "7X64,8X64,_v63_X64,_v100_X64,_v100_ARM64"


# --- DER -----------------------------------------------------------------------

def tlv(tag, body):
    n = len(body)
    if n < 0x80:
        length = bytes([n])
    else:
        octets = n.to_bytes((n.bit_length() + 7) // 8, "big")
        length = bytes([0x80 | len(octets)]) + octets
    return bytes([tag]) + length + body


def seq(*items):
    return tlv(0x30, b"".join(items))


def set_of(*items):
    return tlv(0x31, b"".join(sorted(items)))  # DER orders a SET OF


def oid(text):
    parts = [int(p) for p in text.split(".")]
    body = bytes([parts[0] * 40 + parts[1]])
    for p in parts[2:]:
        chunk = [p & 0x7F]
        p >>= 7
        while p:
            chunk.append(0x80 | (p & 0x7F))
            p >>= 7
        body += bytes(reversed(chunk))
    return tlv(0x06, body)


def integer(value):
    length = max(1, (value.bit_length() + 8) // 8)
    return tlv(0x02, value.to_bytes(length, "big", signed=True))


def octets(data):
    return tlv(0x04, data)


def bmp(text):
    return tlv(0x1E, text.encode("utf-16-be"))


def null():
    return tlv(0x05, b"")


def utc_time(moment):
    return tlv(0x17, moment.strftime("%y%m%d%H%M%SZ").encode("ascii"))


def explicit(number, body):
    return tlv(0xA0 | number, body)


def utf16z(text):
    return (text + "\0").encode("utf-16-le")


# --- the catalog ------------------------------------------------------------------

OID_SIGNED_DATA = "1.2.840.113549.1.7.2"
OID_CTL = "1.3.6.1.4.1.311.10.1"
OID_CATALOG_LIST = "1.3.6.1.4.1.311.12.1.1"
OID_CATALOG_LIST_MEMBER = "1.3.6.1.4.1.311.12.1.2"
OID_CAT_NAMEVALUE = "1.3.6.1.4.1.311.12.2.1"
OID_CAT_MEMBERINFO = "1.3.6.1.4.1.311.12.2.2"
OID_SPC_INDIRECT_DATA = "1.3.6.1.4.1.311.2.1.4"
OID_SPC_CAB_DATA = "1.3.6.1.4.1.311.2.1.25"
OID_SHA1 = "1.3.14.3.2.26"
# The subject interface package that hashes a file whole.
FLAT_FILE_SIP = "{C689AAB8-8E78-11D0-8C47-00C04FC295EE}"
NAMEVALUE_FLAGS = 0x10010001  # ASCII-less text, added to the catalog, readable


def name_value(name, value):
    return seq(bmp(name), integer(NAMEVALUE_FLAGS), octets(utf16z(value)))


def attribute(kind, value):
    return seq(oid(kind), set_of(value))


def member(file_name, content):
    digest = hashlib.sha1(content).digest()
    tag = digest.hex().upper()
    indirect = seq(
        seq(oid(OID_SPC_CAB_DATA), tlv(0xA2, tlv(0x80, b""))),  # SpcLink: an empty file name
        seq(seq(oid(OID_SHA1), null()), octets(digest)),
    )
    attributes = set_of(
        attribute(OID_CAT_NAMEVALUE, name_value("File", file_name)),
        attribute(OID_CAT_NAMEVALUE, name_value("OSAttr", OS_ATTR)),
        attribute(OID_CAT_MEMBERINFO, seq(bmp(FLAT_FILE_SIP), integer(512))),
        attribute(OID_SPC_INDIRECT_DATA, indirect),
    )
    return seq(octets(utf16z(tag)), attributes)


def catalog(members, hardware_id, now, list_id):
    extensions = seq(
        *[seq(oid(OID_CAT_NAMEVALUE), octets(name_value(name, value)))
          for name, value in (("HWID1", hardware_id.lower()), ("OS", CATALOG_OS))]
    )
    ctl = seq(
        seq(oid(OID_CATALOG_LIST)),
        octets(list_id),
        utc_time(now),
        seq(oid(OID_CATALOG_LIST_MEMBER), null()),
        seq(*members),
        explicit(0, extensions),
    )
    signed = seq(
        integer(1),
        set_of(),  # no digest algorithms: no signer yet
        seq(oid(OID_CTL), explicit(0, ctl)),
        set_of(),  # no signers: osslsigncode adds one
    )
    return seq(oid(OID_SIGNED_DATA), explicit(0, signed))


# --- the program's own values -------------------------------------------------------

def read(path):
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        return f.read()


def source_values():
    vendor = re.search(r"kMakerVendorId\s*=\s*0x([0-9A-Fa-f]{4})", read("src/usb/driver/driver.h"))
    product = re.search(r"kProductCode\s*=\s*(\d+)", read("src/app/stack/update_stack.h"))
    guid = re.search(
        r"kInterfaceClassGuids\[4\]\s*=\s*\{\s*\{0x([0-9A-Fa-f]{8}),\s*0x([0-9A-Fa-f]{4}),\s*0x([0-9A-Fa-f]{4}),"
        r"\s*\{((?:\s*0x[0-9A-Fa-f]{2},?){8})\}",
        read("src/usb/driver/win32/kernel_interface.h"))
    version = re.search(r"^project\(LumoOSUpdate VERSION ([0-9.]+)", read("CMakeLists.txt"), re.M)
    if not (vendor and product and guid and version):
        sys.exit("windows-driver-package: cannot read the vendor id, product id, interface GUID or version")
    tail = [b[2:].upper() for b in re.findall(r"0x[0-9A-Fa-f]{2}", guid.group(4))]
    interface_guid = "{%s-%s-%s-%s-%s}" % (guid.group(1).upper(), guid.group(2).upper(), guid.group(3).upper(),
                                          "".join(tail[:2]), "".join(tail[2:]))
    hardware_id = "USB\\VID_%s&PID_%04X" % (vendor.group(1).upper(), int(product.group(1)))
    return hardware_id, interface_guid, version.group(1)


# --- signing -------------------------------------------------------------------------

def sign(unsigned, signed):
    cert = os.environ.get("LUMO_DRIVER_CERT", "")
    key = os.environ.get("LUMO_DRIVER_KEY", "")
    if not cert or not key:
        return False
    command = ["osslsigncode", "sign", "-certs", cert, "-key", key, "-h", "sha256",
               "-n", "Lumo Q7L WinUSB driver package", "-in", unsigned, "-out", signed]
    if os.environ.get("LUMO_DRIVER_KEY_PASS_FILE"):
        command[2:2] = ["-readpass", os.environ["LUMO_DRIVER_KEY_PASS_FILE"]]
    if os.environ.get("LUMO_DRIVER_TIMESTAMP"):
        command[2:2] = ["-ts", os.environ["LUMO_DRIVER_TIMESTAMP"]]
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if result.returncode != 0:
        sys.exit("windows-driver-package: osslsigncode could not sign the catalog:\n" + result.stdout)
    return True


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: windows-driver-package.py OUT_DIR")
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    hardware_id, interface_guid, version = source_values()
    # SOURCE_DATE_EPOCH keeps a rebuild byte for byte the same.
    now = datetime.datetime.fromtimestamp(int(os.environ.get("SOURCE_DATE_EPOCH", "0")) or
                                          datetime.datetime.now(datetime.timezone.utc).timestamp(),
                                          datetime.timezone.utc)
    inf = read("packaging/windows/driver/lumo-q7l.inf.in")
    for name, value in (("CATALOG", CAT_NAME), ("DRIVER_DATE", now.strftime("%m/%d/%Y")),
                        ("VERSION", version), ("HARDWARE_ID", hardware_id), ("INTERFACE_GUID", interface_guid)):
        inf = inf.replace("@%s@" % name, value)
    leftover = re.findall(r"@[A-Z_]+@", inf)
    if leftover:
        sys.exit("windows-driver-package: unknown placeholders %s" % leftover)
    inf_bytes = inf.replace("\r\n", "\n").replace("\n", "\r\n").encode("ascii")
    with open(os.path.join(out, INF_NAME), "wb") as f:
        f.write(inf_bytes)

    list_id = uuid.uuid5(uuid.NAMESPACE_URL, "lumo-q7l-driver:" + hashlib.sha1(inf_bytes).hexdigest()).bytes
    unsigned = catalog([member(INF_NAME, inf_bytes)], hardware_id, now, list_id)
    target = os.path.join(out, CAT_NAME)
    with tempfile.TemporaryDirectory() as work:
        raw = os.path.join(work, "unsigned.cat")
        with open(raw, "wb") as f:
            f.write(unsigned)
        if os.path.exists(target):
            os.remove(target)
        if sign(raw, target):
            print("Driver package: %s (%s, interface %s), catalog signed" % (out, hardware_id, interface_guid))
            return
        with open(target, "wb") as f:
            f.write(unsigned)
    print("Driver package: %s (%s, interface %s)" % (out, hardware_id, interface_guid))
    print("Driver package: the catalog is NOT signed (set LUMO_DRIVER_CERT and LUMO_DRIVER_KEY to sign it); "
          "64-bit Windows installs an unsigned package only in test mode")


if __name__ == "__main__":
    main()
