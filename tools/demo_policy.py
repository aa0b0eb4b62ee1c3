#!/usr/bin/python3
"""Shows two things that kcwrap does for every host, through the wrapper to a real token:
a certificate written as private is stored as public and still found by a search for private
X.509 certificates, and a login survives the host closing every one of its sessions.

Usage: demo_policy.py WRAPPER_LIBRARY
The wrapper's token module must lead to a token labelled "demo" whose user is logged out; its
user PIN comes from KCWRAP_DEMO_PIN (default 1234).
"""
import os
import sys

import PyKCS11
from PyKCS11 import (CKA_CERTIFICATE_TYPE, CKA_CLASS, CKA_LABEL, CKA_PRIVATE, CKA_SUBJECT, CKA_TOKEN,
                     CKA_VALUE, CKC_X_509, CKF_RW_SESSION, CKO_CERTIFICATE, CKS_RW_PUBLIC_SESSION,
                     CKS_RW_USER_FUNCTIONS)

LABEL = "kcwrap-demo-certificate"


def der(tag, content):
    """One DER element (short and long length forms)."""
    if len(content) < 0x80:
        length = bytes([len(content)])
    else:
        size = len(content).to_bytes((len(content).bit_length() + 7) // 8, "big")
        length = bytes([0x80 | len(size)]) + size
    return bytes([tag]) + length + content


def name(common_name):
    """An X.501 name holding one common name."""
    oid_cn = der(0x06, bytes([0x55, 0x04, 0x03]))
    return der(0x30, der(0x31, der(0x30, oid_cn + der(0x0C, common_name.encode()))))


def state_text(state):
    return {0: "read-only public", 1: "read-only user", 2: "read/write public", 3: "read/write user",
            4: "read/write security officer"}.get(state, str(state))


def handle(h):
    return h.value() if hasattr(h, "value") else int(h)


class Demo:
    def __init__(self, wrapper):
        self.lib = PyKCS11.PyKCS11Lib()
        self.lib.load(wrapper)
        slots = self.lib.getSlotList(tokenPresent=True)
        self.slot = next((s for s in slots if self.lib.getTokenInfo(s).label.strip() == "demo"), None)
        if self.slot is None:
            raise SystemExit("FAILED: no token labelled 'demo' behind the wrapper")
        self.failures = 0

    def check(self, ok, text):
        print(("  ok:     " if ok else "  FAILED: ") + text)
        if not ok:
            self.failures += 1

    def open(self):
        return self.lib.openSession(self.slot, CKF_RW_SESSION)

    def certificate_privacy(self, pin):
        print("certificate privacy")
        session = self.open()
        session.login(pin)
        subject = name("kcwrap demo")
        # Not a parseable certificate: the token stores the bytes it is given.
        value = der(0x30, der(0x30, subject) + der(0x04, b"kcwrap demo certificate"))
        cert = session.createObject([
            (CKA_CLASS, CKO_CERTIFICATE), (CKA_CERTIFICATE_TYPE, CKC_X_509), (CKA_TOKEN, True),
            (CKA_PRIVATE, True), (CKA_LABEL, LABEL), (CKA_SUBJECT, subject), (CKA_VALUE, value)])
        print("  created a token certificate with CKA_PRIVATE true (handle %d)" % handle(cert))
        stored_private = session.getAttributeValue(cert, [CKA_PRIVATE])[0]
        self.check(not stored_private, "the token stored it with CKA_PRIVATE %s" % stored_private)
        found = session.findObjects([(CKA_CLASS, CKO_CERTIFICATE), (CKA_CERTIFICATE_TYPE, CKC_X_509),
                                     (CKA_PRIVATE, True)])
        found = [handle(h) for h in found]
        self.check(handle(cert) in found,
                   "a search for private X.509 certificates found it (%d match(es))" % len(found))
        session.destroyObject(cert)
        session.logout()
        session.closeSession()

    def login_survives(self, pin):
        print("a login that outlives the host's sessions")
        first = self.open()
        second = self.open()
        self.check(first.getSessionInfo().state == CKS_RW_PUBLIC_SESSION,
                   "new session is %s" % state_text(first.getSessionInfo().state))
        first.login(pin)
        print("  logged in on the first of two host sessions")
        first.closeSession()
        second.closeSession()
        print("  closed both host sessions with C_CloseSession, one by one")
        third = self.open()
        state = third.getSessionInfo().state
        self.check(state == CKS_RW_USER_FUNCTIONS, "a session opened afterwards is %s" % state_text(state))
        third.logout()
        third.closeSession()


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    pin = os.environ.get("KCWRAP_DEMO_PIN", "1234")
    demo = Demo(sys.argv[1])
    try:
        demo.certificate_privacy(pin)
        demo.login_survives(pin)
    except PyKCS11.PyKCS11Error as error:
        print("FAILED: %s" % error)
        return 1
    if demo.failures:
        print("FAILED: %d check(s) did not hold" % demo.failures)
        return 1
    print("policy demo succeeded")
    return 0


if __name__ == "__main__":
    sys.exit(main())
