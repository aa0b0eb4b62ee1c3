#!/usr/bin/python3
"""A small virtual PIV card for the reader-stack test, run on vicc's VirtualICC.

It joins a vpcd reader on 127.0.0.1:PORT, which is the card's insertion; ending the program (or
SIGTERM) is its removal. The card holds the PIV application with a CHUID, a PIV Authentication
certificate and its RSA key (both files made by the test with openssl), the card holder's PIN and
GENERAL AUTHENTICATE with that key. Commands may be chained (CLA bit 0x10); answers longer than
the host's Le come in parts through GET RESPONSE (SW 61xx).

Usage: piv_card.py PORT KEY.pem CERT.der PIN [--hold-sign]
With --hold-sign the card never answers GENERAL AUTHENTICATE: it prints "holding" and waits to be
taken out, so that the card leaves the reader while the host's call is inside the module.
vicc lies outside Python's path on Debian and imports Crypto, which Debian calls Cryptodome: the
caller sets PYTHONPATH (see reader_stack.py).
"""
import os
import signal
import sys
import time

from Cryptodome.PublicKey import RSA
from virtualsmartcard.VirtualSmartcard import SmartcardOS, VirtualICC

PIV_AID = bytes.fromhex("A000000308000010000100")
# Any prefix of the PIV application's AID of at least the registered part selects it.
PIV_RID = PIV_AID[:5]
TAG_CHUID = bytes.fromhex("5FC102")
TAG_AUTH_CERT = bytes.fromhex("5FC105")
KEY_PIV_AUTH = 0x9A
PIN_CARD_HOLDER = 0x80
PIN_TRIES = 3
ALGORITHM_BY_BITS = {1024: 0x06, 2048: 0x07}

SW_OK = b"\x90\x00"
SW_WRONG_LENGTH = b"\x67\x00"
SW_SECURITY_NOT_SATISFIED = b"\x69\x82"
SW_PIN_BLOCKED = b"\x69\x83"
SW_WRONG_DATA = b"\x6A\x80"
SW_NOT_FOUND = b"\x6A\x82"
SW_WRONG_P1P2 = b"\x6A\x86"
SW_REFERENCE_NOT_FOUND = b"\x6A\x88"
SW_INS_NOT_SUPPORTED = b"\x6D\x00"
SW_CLA_NOT_SUPPORTED = b"\x6E\x00"
SW_CONDITIONS = b"\x69\x85"


def tlv(tag, value):
    """BER-TLV with a definite length of one, two or three bytes."""
    n = len(value)
    if n < 0x80:
        length = bytes([n])
    elif n <= 0xFF:
        length = bytes([0x81, n])
    else:
        length = bytes([0x82, n >> 8, n & 0xFF])
    return tag + length + value


def parse_tlvs(data):
    """The top-level (tag, value) pairs of BER-TLV data; tags of one to three bytes."""
    items, i = [], 0
    while i < len(data):
        start = i
        i += 1
        if data[start] & 0x1F == 0x1F:
            while i < len(data) and data[i] & 0x80:
                i += 1
            i += 1
        tag = data[start:i]
        if i >= len(data):
            raise ValueError("truncated TLV")
        first = data[i]
        i += 1
        if first < 0x80:
            n = first
        else:
            count = first & 0x7F
            n = int.from_bytes(data[i:i + count], "big")
            i += count
        value = data[i:i + n]
        if len(value) != n:
            raise ValueError("truncated TLV")
        items.append((tag, value))
        i += n
    return items


def make_atr(historical):
    """T=1 only, with the given historical bytes and the check byte T=1 requires."""
    body = bytes([0x80 | len(historical), 0x80, 0x01]) + historical
    check = 0
    for b in body:
        check ^= b
    return b"\x3B" + body + bytes([check])


class PivCard(SmartcardOS):
    def __init__(self, key, certificate, pin, hold_sign=False):
        self.key = key
        self.hold_sign = hold_sign
        self.algorithm = ALGORITHM_BY_BITS[key.size_in_bits()]
        self.pin = pin.encode().ljust(8, b"\xFF")
        self.tries = PIN_TRIES
        # The GUID names this card: a fresh one each run, so no cache from another run fits it.
        guid = os.urandom(16)
        fascn = bytes.fromhex("D4E739DA739CED39CE739D836858210842108421C84210C3EB")
        self.objects = {
            TAG_CHUID: tlv(b"\x53", tlv(b"\x30", fascn) + tlv(b"\x34", guid) +
                           tlv(b"\x35", b"20991231") + tlv(b"\x3E", b"") + tlv(b"\xFE", b"")),
            TAG_AUTH_CERT: tlv(b"\x53", tlv(b"\x70", certificate) + tlv(b"\x71", b"\x00") +
                               tlv(b"\xFE", b"")),
        }
        self.atr = make_atr(b"kcwrap-piv")
        self.reset()

    # --- the card's life: power and reset end the selection, the PIN's state and any chain
    def reset(self):
        self.selected = False
        self.verified = False
        self.chain = None
        self.pending = b""

    def powerUp(self):
        self.reset()

    def powerDown(self):
        self.reset()

    def getATR(self):
        return self.atr

    # --- commands
    def execute(self, msg):
        try:
            return self.command(bytes(msg))
        except ValueError:
            return SW_WRONG_DATA

    def command(self, apdu):
        if len(apdu) < 4:
            return SW_WRONG_LENGTH
        cla, ins, p1, p2 = apdu[:4]
        data, le = self.body(apdu[4:])
        if cla & ~0x10 != 0x00:
            return SW_CLA_NOT_SUPPORTED
        if ins == 0xC0:
            return self.get_response(le)
        self.pending = b""
        # A chain goes on while CLA has bit 0x10; another command ends it.
        if self.chain is not None and self.chain[0] != (ins, p1, p2):
            self.chain = None
        if cla & 0x10:
            previous = self.chain[1] if self.chain else b""
            self.chain = ((ins, p1, p2), previous + data)
            return SW_OK
        if self.chain is not None:
            data = self.chain[1] + data
            self.chain = None
        handler = {0xA4: self.select, 0xCB: self.get_data, 0x20: self.verify,
                   0x87: self.general_authenticate}.get(ins)
        if handler is None:
            return SW_INS_NOT_SUPPORTED
        if ins != 0xA4 and not self.selected:
            return SW_CONDITIONS
        return handler(p1, p2, data, le)

    @staticmethod
    def body(rest):
        """(data, Le) of a command's body, short or extended."""
        if not rest:
            return b"", 0
        if len(rest) == 1:
            return b"", rest[0] or 256
        if rest[0] == 0 and len(rest) >= 3:
            if len(rest) == 3:
                return b"", int.from_bytes(rest[1:3], "big") or 65536
            n = int.from_bytes(rest[1:3], "big")
            data = rest[3:3 + n]
            tail = rest[3 + n:]
            if len(data) != n or len(tail) not in (0, 2):
                raise ValueError("bad extended length")
            return data, (int.from_bytes(tail, "big") or 65536) if tail else 0
        n = rest[0]
        data = rest[1:1 + n]
        tail = rest[1 + n:]
        if len(data) != n or len(tail) > 1:
            raise ValueError("bad length")
        return data, (tail[0] or 256) if tail else 0

    def answer(self, data, le):
        """data with 9000, or its first Le bytes and 61xx for the rest."""
        limit = le or 256
        if len(data) <= limit:
            return data + SW_OK
        self.pending = data[limit:]
        return data[:limit] + bytes([0x61, min(len(self.pending), 256) & 0xFF])

    def get_response(self, le):
        if not self.pending:
            return SW_CONDITIONS
        data, self.pending = self.pending, b""
        return self.answer(data, le)

    def select(self, p1, p2, data, le):
        if p1 != 0x04 or len(data) < len(PIV_RID) or not PIV_AID.startswith(data):
            return SW_NOT_FOUND
        self.selected = True
        template = tlv(b"\x4F", PIV_AID[5:]) + tlv(b"\x79", tlv(b"\x4F", PIV_RID)) + \
            tlv(b"\x50", b"kcwrap test PIV")
        return self.answer(tlv(b"\x61", template), le)

    def get_data(self, p1, p2, data, le):
        if (p1, p2) != (0x3F, 0xFF):
            return SW_WRONG_P1P2
        items = parse_tlvs(data)
        if len(items) != 1 or items[0][0] != b"\x5C":
            return SW_WRONG_DATA
        found = self.objects.get(items[0][1])
        if found is None:
            return SW_NOT_FOUND
        return self.answer(found, le)

    def verify(self, p1, p2, data, le):
        if p2 != PIN_CARD_HOLDER:
            return SW_REFERENCE_NOT_FOUND
        if p1 == 0xFF:
            self.verified = False
            return SW_OK
        if p1 != 0x00:
            return SW_WRONG_P1P2
        if not data:
            return SW_OK if self.verified else bytes([0x63, 0xC0 | self.tries])
        if self.tries == 0:
            return SW_PIN_BLOCKED
        if data == self.pin:
            self.tries = PIN_TRIES
            self.verified = True
            return SW_OK
        self.tries -= 1
        self.verified = False
        return bytes([0x63, 0xC0 | self.tries])

    def general_authenticate(self, p1, p2, data, le):
        if p2 != KEY_PIV_AUTH or p1 != self.algorithm:
            return SW_WRONG_P1P2
        if not self.verified:
            return SW_SECURITY_NOT_SATISFIED
        items = parse_tlvs(data)
        if len(items) != 1 or items[0][0] != b"\x7C":
            return SW_WRONG_DATA
        inner = dict(parse_tlvs(items[0][1]))
        challenge = inner.get(b"\x81")
        if b"\x82" not in inner or challenge is None:
            return SW_WRONG_DATA
        if self.hold_sign:
            print("holding", flush=True)
            while True:
                time.sleep(3600)
        size = (self.key.size_in_bits() + 7) // 8
        if len(challenge) != size:
            return SW_WRONG_DATA
        value = int.from_bytes(challenge, "big")
        if value >= self.key.n:
            return SW_WRONG_DATA
        # The card's raw RSA private operation: the host did the padding.
        signature = pow(value, self.key.d, self.key.n).to_bytes(size, "big")
        return self.answer(tlv(b"\x7C", tlv(b"\x82", signature)), le)


class CardInReader(VirtualICC):
    """VirtualICC with our card's OS: its own set-up, vicc's loop and framing to the reader."""

    def __init__(self, card, port):
        self.os = card
        self.type = "piv"
        self.host = "127.0.0.1"
        self.port = port
        self.sock = self.connectToPort(self.host, port)
        self.sock.settimeout(None)
        self.server_sock = None


def main():
    port, key_file, cert_file, pin = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    hold_sign = sys.argv[5:] == ["--hold-sign"]
    with open(key_file, "rb") as f:
        key = RSA.import_key(f.read())
    with open(cert_file, "rb") as f:
        certificate = f.read()
    # SIGTERM ends the program as the reader's end would: the socket closes, the card is out.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    icc = CardInReader(PivCard(key, certificate, pin, hold_sign), port)
    print("inserted", flush=True)
    icc.run()


if __name__ == "__main__":
    main()
