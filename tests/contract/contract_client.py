#!/usr/bin/env python3
"""An independent client of the driver host, written from docs/PROTOCOL.md and docs/FORMAT.md alone.

It starts a real host in a fresh root, has the product's own quorctl create a storage with a known
PIN, then, using only the documents: agrees a session key, creates a disk, attaches the container,
opens it by PIN (a wrong PIN first), reads sectors through the disk, and decrypts the same sectors
from the container file by itself. Both readings must equal what the product's own client library
reads (contract_reference_reader). Standard library only, plus libcrypto through ctypes for AES.

Usage: contract_client.py QUORVANE QUORCTL REFERENCE_READER
"""

import ctypes
import ctypes.util
import hashlib
import os
import secrets
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

# ---------------------------------------------------------------------------------------------
# AES-128 from libcrypto


class Aes:
    def __init__(self):
        name = ctypes.util.find_library("crypto")
        if name is None:
            raise RuntimeError("libcrypto not found")
        lib = ctypes.CDLL(name)
        lib.EVP_CIPHER_CTX_new.restype = ctypes.c_void_p
        lib.EVP_CIPHER_CTX_free.argtypes = [ctypes.c_void_p]
        lib.EVP_aes_128_cbc.restype = ctypes.c_void_p
        for fn in (lib.EVP_EncryptInit_ex, lib.EVP_DecryptInit_ex):
            fn.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p]
        for fn in (lib.EVP_EncryptUpdate, lib.EVP_DecryptUpdate):
            fn.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_int), ctypes.c_char_p,
                           ctypes.c_int]
        for fn in (lib.EVP_EncryptFinal_ex, lib.EVP_DecryptFinal_ex):
            fn.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_int)]
        lib.EVP_CIPHER_CTX_set_padding.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.lib = lib

    def _run(self, encrypt, key, iv, data):
        assert len(key) == 16 and len(iv) == 16 and len(data) % 16 == 0
        lib = self.lib
        ctx = lib.EVP_CIPHER_CTX_new()
        try:
            init = lib.EVP_EncryptInit_ex if encrypt else lib.EVP_DecryptInit_ex
            update = lib.EVP_EncryptUpdate if encrypt else lib.EVP_DecryptUpdate
            final = lib.EVP_EncryptFinal_ex if encrypt else lib.EVP_DecryptFinal_ex
            if init(ctx, lib.EVP_aes_128_cbc(), None, bytes(key), bytes(iv)) != 1:
                raise RuntimeError("EVP init failed")
            lib.EVP_CIPHER_CTX_set_padding(ctx, 0)
            out = ctypes.create_string_buffer(len(data) + 16)
            n = ctypes.c_int(0)
            if update(ctx, out, ctypes.byref(n), bytes(data), len(data)) != 1:
                raise RuntimeError("EVP update failed")
            m = ctypes.c_int(0)
            if final(ctx, ctypes.cast(ctypes.byref(out, n.value), ctypes.c_char_p), ctypes.byref(m)) != 1:
                raise RuntimeError("EVP final failed")
            return out.raw[:n.value + m.value]
        finally:
            lib.EVP_CIPHER_CTX_free(ctx)

    def cbc_encrypt(self, key, iv, data):
        return self._run(True, key, iv, data)

    def cbc_decrypt(self, key, iv, data):
        return self._run(False, key, iv, data)


AES = Aes()

# ---------------------------------------------------------------------------------------------
# PROTOCOL.md: datagrams

MAGIC = 0x4B535651
VERSION = 1
HEADER = struct.Struct("<IBBHQII")  # magic, version, type, flags, request id, total length, reserved
MAX_DATAGRAM = 65536
T_OPEN, T_DEVICE_CONTROL, T_READ, T_CLOSE = 1, 2, 3, 7
T_CONTINUATION, T_COMPLETION = 0x7F, 0x80

STATUS = {
    "SUCCESS": 0x00000000,
    "BUFFER_OVERFLOW": 0x80000005,
    "INVALID_PARAMETER": 0xC000000D,
    "NO_MEDIA_IN_DEVICE": 0xC0000013,
    "WRONG_PASSWORD": 0xC000006A,
    "INVALID_DEVICE_REQUEST": 0xC0000010,
}


class Completion:
    def __init__(self, status, information, data):
        self.status, self.information, self.data = status, information, data

    def __repr__(self):
        return "Completion(status=0x%08X, information=%d, %d bytes)" % (self.status, self.information, len(self.data))


class Handle:
    """One connection: one handle on one device."""

    def __init__(self, socket_path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.sock.connect(socket_path)
        self.next_id = 1

    def _send(self, kind, payload):
        request_id = self.next_id
        self.next_id += 1
        first = payload[:MAX_DATAGRAM - HEADER.size]
        self.sock.send(HEADER.pack(MAGIC, VERSION, kind, 0, request_id, len(payload), 0) + first)
        sent = len(first)
        while sent < len(payload):
            part = payload[sent:sent + MAX_DATAGRAM - HEADER.size]
            self.sock.send(HEADER.pack(MAGIC, VERSION, T_CONTINUATION, 0, request_id, len(payload), 0) + part)
            sent += len(part)
        return request_id

    def _receive(self, request_id):
        datagram = self.sock.recv(MAX_DATAGRAM)
        magic, version, kind, _, answered, total, _ = HEADER.unpack_from(datagram)
        if magic != MAGIC or version != VERSION or kind != T_COMPLETION or answered != request_id:
            raise RuntimeError("unexpected datagram: type %d id %d" % (kind, answered))
        payload = datagram[HEADER.size:]
        while len(payload) < total:
            more = self.sock.recv(MAX_DATAGRAM)
            _, _, kind, _, answered, _, _ = HEADER.unpack_from(more)
            if kind != T_CONTINUATION or answered != request_id:
                raise RuntimeError("broken continuation")
            payload += more[HEADER.size:]
        status, _, information = struct.unpack_from("<IIQ", payload)
        return Completion(status, information, payload[16:])

    def call(self, kind, payload):
        return self._receive(self._send(kind, payload))

    def open(self, device_path):
        return self.call(T_OPEN, device_path.encode("utf-8"))

    def ioctl(self, code, input_bytes=b"", output_length=0):
        return self.call(T_DEVICE_CONTROL, struct.pack("<II", code, output_length) + bytes(input_bytes))

    def read(self, offset, length):
        return self.call(T_READ, struct.pack("<qI", offset, length))

    def close(self):
        try:
            self.call(T_CLOSE, b"")
        finally:
            self.sock.close()


# ---------------------------------------------------------------------------------------------
# PROTOCOL.md: requests, records, key agreement, envelope

IOCTL_CTL_PROBE_VOLUME = 0x83836010
IOCTL_CTL_GET_VERSION = 0x83836014
IOCTL_CTL_READ_USER_DATA = 0x83836028
IOCTL_CTL_CREATE_DISK = 0x8383E034
IOCTL_CTL_REMOVE_DISK = 0x8383E400
IOCTL_CTL_KEY_AGREEMENT = 0x8383E000
IOCTL_VD_GET_INFO = 0x83846008
IOCTL_VD_ATTACH = 0x8384E020
IOCTL_VD_OPEN_PIN = 0x8384E400
IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME = 0x004D000C

DH_PRIME = int(
    "FFFFFFFF FFFFFFFF C90FDAA2 2168C234 C4C6628B 80DC1CD1 29024E08 8A67CC74"
    "020BBEA6 3B139B22 514A0879 8E3404DD EF9519B3 CD3A431B 302B0A6D F25F1437"
    "4FE1356D 6D51C245 E485B576 625E7EC6 F44C42E9 A637ED6B 0BFF5CB6 F406B7ED"
    "EE386BFB 5A899FA5 AE9F2411 7C4B1FE6 49286651 ECE65381 FFFFFFFF FFFFFFFF".replace(" ", ""), 16)
DH_GENERATOR = 2
ENVELOPE_MAGIC = 0x4551565A
IDENTITY_LAYOUT = b"01234567890123456789"


def native_path(path):
    """A native path as the records carry it: UTF-16LE of \\??\\ and the absolute POSIX path."""
    return ("\\??\\" + os.path.abspath(path)).encode("utf-16-le")


def volume_probe(path, offset=0):
    encoded = native_path(path)
    return struct.pack("<QH", offset, len(encoded)) + encoded + bytes(4)


def attach_info(path, offset=0, length=0, read_only=False, is_device=False):
    encoded = native_path(path)
    return (struct.pack("<BB6xqqH", 1 if is_device else 0, 1 if read_only else 0, offset, length, len(encoded))
            + encoded + bytes(6))


def open_file_info(pin, layout=IDENTITY_LAYOUT):
    pin = pin.encode("ascii")
    return bytes([len(pin)]) + pin.ljust(63, b"\0") + bytes([len(layout)]) + layout.ljust(63, b"\0")


def agree_key(handle):
    x = int.from_bytes(secrets.token_bytes(128), "big")
    mine = pow(DH_GENERATOR, x, DH_PRIME).to_bytes(128, "big")
    answer = handle.ioctl(IOCTL_CTL_KEY_AGREEMENT, mine, 128)
    if answer.status != 0 or answer.information != 128:
        raise RuntimeError("key agreement failed: %r" % answer)
    theirs = int.from_bytes(answer.data, "big")
    return pow(theirs, x, DH_PRIME).to_bytes(128, "big")[:16]


def envelope(session_key, payload):
    total = (len(payload) + 16 + 15) // 16 * 16
    plain = (struct.pack("<I", len(payload)) + secrets.token_bytes(4) + struct.pack("<I", ENVELOPE_MAGIC)
             + secrets.token_bytes(4) + payload)
    plain += secrets.token_bytes(total - len(plain))
    return AES.cbc_encrypt(session_key, bytes(16), plain)


def parse_user_data(data):
    """FORMAT.md "User-data area": u16 tag, u16 length, value, pad to even; tag 0 ends it."""
    entries, pos = {}, 0
    while pos + 4 <= len(data):
        tag, length = struct.unpack_from("<HH", data, pos)
        if tag == 0:
            break
        entries.setdefault(tag, data[pos + 4:pos + 4 + length])
        pos += 4 + (length + 1) // 2 * 2
    return entries


# ---------------------------------------------------------------------------------------------
# FORMAT.md: header, key block, PIN search, sector encryption

SCRAMBLE_M1, SCRAMBLE_M2, SCRAMBLE_M3, SCRAMBLE_C = 0x3B, 0xA7, 0x83, 0x4B


def _pass(into, source):
    n = len(source)
    for i in range(n):
        mix = SCRAMBLE_M1 * source[i - 1] + SCRAMBLE_M2 * source[(i + 1) % n] + SCRAMBLE_M3 * source[i] + SCRAMBLE_C
        into[i] ^= mix & 0xFF


def unscramble(block):
    a, b = bytearray(block[:2048]), bytearray(block[2048:])
    _pass(b, a)
    for _ in range(50):
        _pass(a, b)
        _pass(b, a)
    return bytes(a + b)


def md5(*parts):
    return hashlib.md5(b"".join(parts)).digest()


def volume_key_from_pin(header, pin, layout=IDENTITY_LAYOUT):
    format_version, protection_kind = struct.unpack_from("<II", header, 0)
    user_data_length, = struct.unpack_from("<H", header, 304)
    sealed = header[:16] + bytes(16) + header[32:]
    if format_version != 3 or user_data_length > 3072 or md5(sealed) != header[16:32]:
        raise RuntimeError("invalid header")
    if protection_kind != 1:
        raise RuntimeError("unsupported protection kind")
    key_block = header[48:48 + 256]
    verifier_salt, wrap_salt, verifier, wrapped = key_block[0:8], key_block[8:16], key_block[16:32], key_block[32:128]
    digits = pin.encode("ascii")
    m = min(len(digits), 10)
    for j in range(3 ** m):
        candidate = bytearray()
        for k in range(m):
            t = digits[k] - ord("0")
            letter, symbol = [(b"a", digits[k:k + 1]), (b"b", layout[t:t + 1]), (b"c", layout[10 + t:11 + t])][j // 3 ** k % 3]
            candidate += letter + symbol
        if md5(bytes(candidate), verifier_salt) != verifier:
            continue
        plain = AES.cbc_decrypt(md5(bytes(candidate), wrap_salt), bytes(16), wrapped)
        password = plain[1:1 + plain[0]]
        if len(password) != 2 * len(digits):
            return None
        for k, typed in enumerate(digits):
            letter, symbol = password[2 * k:2 * k + 1], password[2 * k + 1]
            t = typed - ord("0")
            wanted = {b"a": typed, b"b": layout[t], b"c": layout[10 + t]}.get(letter)
            if wanted != symbol:
                return None
        return plain[64:80]
    return None


def sector_iv(disk_offset):
    return ("%X" % disk_offset).encode("ascii").ljust(16, b"\0")


def decrypt_sector(volume_key, disk_offset, stored):
    return AES.cbc_decrypt(volume_key, sector_iv(disk_offset), stored)


# ---------------------------------------------------------------------------------------------
# The test

failures = []


def check(condition, what):
    print(("ok      " if condition else "FAILED  ") + what)
    if not condition:
        failures.append(what)


def main():
    if len(sys.argv) != 4:
        print(__doc__)
        return 2
    host_program, quorctl, reference_reader = sys.argv[1:]
    root = tempfile.mkdtemp(prefix="quor-contract-")
    env = dict(os.environ, QUORVANE_ROOT=root)
    host_log = open(os.path.join(root, "host.log"), "wb")
    host = subprocess.Popen([host_program, "--root", root], stdout=host_log, stderr=subprocess.STDOUT, env=env)
    try:
        socket_path = os.path.join(root, "run", "quorvane.sock")
        control = None
        deadline = time.monotonic() + 30
        while control is None:
            if host.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the driver host did not start")
            try:
                candidate = Handle(socket_path)
                if candidate.open("\\\\.\\QuorvaneCtl").status == 0:
                    control = candidate
                else:
                    candidate.sock.close()
            except OSError:
                time.sleep(0.05)

        container = os.path.join(root, "contract box.vol")
        created = subprocess.run([quorctl, "create", "--name", "Contract Box", "--size", "3M", "--pin-stdin", container],
                                 input=b"2468\n", capture_output=True, env=env)
        check(created.returncode == 0, "quorctl create: " + created.stderr.decode(errors="replace").strip())
        removed = subprocess.run([quorctl, "remove", "--all"], capture_output=True, env=env)
        check(removed.returncode == 0, "quorctl remove --all")

        version = control.ioctl(IOCTL_CTL_GET_VERSION, b"", 8)
        check(version.status == 0 and version.data == bytes([2, 0, 1, 0, 0, 0, 1, 0]), "driver version 2.1.0.1")
        session_key = agree_key(control)

        cut_short = control.ioctl(IOCTL_CTL_PROBE_VOLUME, volume_probe(container)[:-2], 1)
        check(cut_short.status == STATUS["INVALID_PARAMETER"], "a VolumeProbe without its 4 trailing bytes is refused")
        probe = control.ioctl(IOCTL_CTL_PROBE_VOLUME, volume_probe(container), 1)
        check(probe.status == 0 and probe.data == b"\x01", "the container holds a volume header")
        user_data = control.ioctl(IOCTL_CTL_READ_USER_DATA, volume_probe(container), 3072)
        name = parse_user_data(user_data.data).get(108, b"").decode("utf-16-le")
        check(user_data.status == 0 and name == "Contract Box", "the storage's name from its user data: %r" % name)

        def new_disk():
            answer = control.ioctl(IOCTL_CTL_CREATE_DISK, b"", 8)
            if answer.status != 0:
                raise RuntimeError("CREATE_DISK failed: %r" % answer)
            number, = struct.unpack("<Q", answer.data)
            disk = Handle(socket_path)
            opened = disk.open("\\\\.\\QuorvaneDisk%d" % number)
            if opened.status != 0:
                raise RuntimeError("cannot open disk %d: %r" % (number, opened))
            attached = disk.ioctl(IOCTL_VD_ATTACH, attach_info(container, read_only=True))
            check(attached.status == 0, "disk %d attached to the container" % number)
            return number, disk

        def remove(number, disk):
            disk.close()
            answer = control.ioctl(IOCTL_CTL_REMOVE_DISK, envelope(session_key, struct.pack("<Q", number)))
            check(answer.status == 0, "disk %d removed" % number)

        number, disk = new_disk()
        wrong = disk.ioctl(IOCTL_VD_OPEN_PIN, envelope(session_key, open_file_info("2469")))
        check(wrong.status == STATUS["WRONG_PASSWORD"], "a wrong PIN is refused (0x%08X)" % wrong.status)
        suggested = disk.ioctl(IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME, b"", 64)
        check(suggested.status == STATUS["NO_MEDIA_IN_DEVICE"], "an empty disk answers no standard request")
        remove(number, disk)

        number, disk = new_disk()
        opened = disk.ioctl(IOCTL_VD_OPEN_PIN, envelope(session_key, open_file_info("2468")))
        check(opened.status == 0, "the right PIN opens the volume (0x%08X)" % opened.status)
        info = disk.ioctl(IOCTL_VD_GET_INFO, b"", 1024)
        data_size, data_offset, header_size, volume_offset = struct.unpack_from("<qqqq", info.data)
        read_only, = struct.unpack_from("<B", info.data, 48)
        path_length, = struct.unpack_from("<H", info.data, 52)
        check(info.status == 0 and data_size == (3 << 20) - 4096 and data_offset == 4096 and header_size == 4096
              and volume_offset == 0 and read_only == 1, "DiskInfo describes the volume")
        check(info.data[54:54 + path_length] == native_path(container), "DiskInfo carries the path as attached")
        suggested = disk.ioctl(IOCTL_MOUNTDEV_QUERY_SUGGESTED_LINK_NAME, b"", 64)
        name_length, = struct.unpack_from("<H", suggested.data, 2)
        link = suggested.data[4:4 + name_length].decode("utf-16-le")
        check(suggested.status == 0 and link == "\\DosDevices\\:", "suggested link of a disk without a letter: %r" % link)

        offsets = [0, 512, 0x1FE00]
        through_host = []
        for offset in offsets:
            sector = disk.read(offset, 512)
            check(sector.status == 0 and len(sector.data) == 512, "sector at %d read through the disk" % offset)
            through_host.append(sector.data)
        check(through_host[0][510:512] == b"\x55\xaa", "sector 0 is a boot sector")
        remove(number, disk)

        with open(container, "rb") as f:
            stored = f.read()
        volume_key = volume_key_from_pin(unscramble(stored[:4096]), "2468")
        check(volume_key is not None, "the PIN unlocks the key block read from the file")
        by_hand = [decrypt_sector(volume_key, x, stored[4096 + x:4096 + x + 512]) for x in offsets] if volume_key else []
        check(by_hand == through_host, "sectors decrypted from the file equal those read through the disk")

        reference = subprocess.run([reference_reader, container, "2468"] + [str(x) for x in offsets],
                                   capture_output=True, env=env)
        check(reference.returncode == 0, "the product's own client reads the storage: "
              + reference.stderr.decode(errors="replace").strip())
        theirs = [bytes.fromhex(line) for line in reference.stdout.decode().split()]
        check(theirs == through_host, "the product's own client reads the same sectors")
        control.close()
    finally:
        host.terminate()
        try:
            host.wait(timeout=30)
        except subprocess.TimeoutExpired:
            host.kill()
            host.wait()
        host_log.close()
        if failures:
            with open(os.path.join(root, "host.log"), "rb") as log:
                sys.stdout.write(log.read().decode(errors="replace")[-4000:])
        shutil.rmtree(root, ignore_errors=True)
    print("%d check(s) failed" % len(failures) if failures else "all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
