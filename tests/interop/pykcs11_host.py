#!/usr/bin/python3
"""PyKCS11 through the wrapper to a SoftHSM2 token: a login that survives closing every session,
C_Finalize then C_Initialize, an empty PIN refused, and 8 threads signing and digesting at once.

Usage: pykcs11_host.py wrapper WRAPPER TOKEN_LABEL PIN
       pykcs11_host.py direct SOFTHSM2_MODULE TOKEN_LABEL PIN
The second form checks, against SoftHSM2 alone, what the wrapper answers otherwise by design. It
needs a process of its own: the wrapper's token module is the very SoftHSM2 library, so in one
process the wrapper's own session would keep the login alive there too.
"""
import hashlib
import sys
import threading

import PyKCS11
from PyKCS11 import (CKA_CLASS, CKA_ID, CKF_RW_SESSION, CKK_RSA, CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_SHA256,
                     CKM_SHA256_RSA_PKCS, CKO_PRIVATE_KEY, CKO_PUBLIC_KEY, CKR_OK, CKR_PIN_INCORRECT,
                     CKR_SESSION_HANDLE_INVALID, CKS_RW_PUBLIC_SESSION, CKS_RW_USER_FUNCTIONS)

PIN = None
THREADS = 8
ROUNDS = 25  # each thread: this many signatures and as many digests


class Host:
    def __init__(self, module, label):
        self.lib = PyKCS11.PyKCS11Lib()
        self.lib.load(module)
        self.slot = next(s for s in self.lib.getSlotList(tokenPresent=True)
                         if self.lib.getTokenInfo(s).label.strip() == label)

    def open(self):
        return self.lib.openSession(self.slot, CKF_RW_SESSION)


failures = []


def check(ok, text):
    print(("  ok:     " if ok else "  FAILED: ") + text)
    if not ok:
        failures.append(text)


def error_code(call):
    try:
        call()
    except PyKCS11.PyKCS11Error as error:
        return error.value
    return CKR_OK


WRAPPER_INFO = ("Kelvora Cryptoki Wrapper", (0, 8))


def information(host, wrapped):
    """The wrapper's description and PIN lengths through the wrapper, others from SoftHSM2."""
    print("library information and PIN lengths")
    description = host.lib.getInfo().libraryDescription.strip()
    info = host.lib.getTokenInfo(host.slot)
    lengths = (info.ulMinPinLen, info.ulMaxPinLen)
    check((description == WRAPPER_INFO[0]) == wrapped, "library description %r" % description)
    check((lengths == WRAPPER_INFO[1]) == wrapped, "PIN lengths %d to %d" % lengths)


def state_after_closing_all(host, pin):
    first, second = host.open(), host.open()
    first.login(pin)
    first.closeSession()
    second.closeSession()
    third = host.open()
    state = third.getSessionInfo().state
    if state == CKS_RW_USER_FUNCTIONS:
        third.logout()
    third.closeSession()
    return state


def login_survives(host, expected_state):
    print("a login after closing every session")
    state = state_after_closing_all(host, PIN)
    check(state == expected_state, "a new session's state is %d" % state)


def empty_pin(wrapped, pin):
    print("an empty PIN")
    session = wrapped.open()
    code = error_code(lambda: session.login(""))
    check(code == CKR_PIN_INCORRECT, "C_Login with an empty PIN: %s" % PyKCS11.CKR.get(code, hex(code)))
    state = session.getSessionInfo().state
    check(state == CKS_RW_PUBLIC_SESSION, "the session stays public (state %d)" % state)
    session.login(pin)
    check(session.getSessionInfo().state == CKS_RW_USER_FUNCTIONS, "the right PIN still logs in")
    session.logout()
    session.closeSession()


def finalize_and_initialize(wrapped):
    print("C_Finalize, then C_Initialize")
    session = wrapped.open()
    code = wrapped.lib.lib.C_Finalize()
    check(code == CKR_OK, "C_Finalize: %s" % PyKCS11.CKR.get(code, hex(code)))
    code = error_code(session.getSessionInfo)
    check(code == CKR_SESSION_HANDLE_INVALID,
          "a session opened before C_Finalize is closed: %s" % PyKCS11.CKR.get(code, hex(code)))
    # The wrapper keeps the token module initialised: slots answer before a new C_Initialize.
    check(wrapped.slot in wrapped.lib.getSlotList(tokenPresent=True), "the slot is listed after C_Finalize")
    code = wrapped.lib.lib.C_Initialize()
    check(code == CKR_OK, "C_Initialize after C_Finalize: %s" % PyKCS11.CKR.get(code, hex(code)))
    session = wrapped.open()
    check(session.getSessionInfo().state == CKS_RW_PUBLIC_SESSION, "a new session opens")
    session.closeSession()


def threads_at_once(wrapped, pin):
    print("%d threads signing and digesting at once, %d rounds each" % (THREADS, ROUNDS))
    setup = wrapped.open()
    setup.login(pin)
    key_id = b"\x42\x42"
    public, private = setup.generateKeyPair(
        [(CKA_CLASS, CKO_PUBLIC_KEY), (PyKCS11.CKA_KEY_TYPE, CKK_RSA), (PyKCS11.CKA_TOKEN, False),
         (PyKCS11.CKA_MODULUS_BITS, 2048), (PyKCS11.CKA_VERIFY, True), (CKA_ID, key_id)],
        [(CKA_CLASS, CKO_PRIVATE_KEY), (PyKCS11.CKA_KEY_TYPE, CKK_RSA), (PyKCS11.CKA_TOKEN, False),
         (PyKCS11.CKA_SIGN, True), (PyKCS11.CKA_PRIVATE, True), (CKA_ID, key_id)],
        PyKCS11.Mechanism(CKM_RSA_PKCS_KEY_PAIR_GEN))
    errors = []
    done = []

    def work(number):
        try:
            session = wrapped.open()
            for round_number in range(ROUNDS):
                data = b"thread %d round %d" % (number, round_number)
                digest = bytes(session.digest(data, PyKCS11.Mechanism(CKM_SHA256)))
                if digest != hashlib.sha256(data).digest():
                    errors.append("thread %d: a wrong digest" % number)
                signature = session.sign(private, data, PyKCS11.Mechanism(CKM_SHA256_RSA_PKCS))
                if not session.verify(public, data, signature, PyKCS11.Mechanism(CKM_SHA256_RSA_PKCS)):
                    errors.append("thread %d: a signature that does not verify" % number)
            session.closeSession()
            done.append(number)
        except PyKCS11.PyKCS11Error as error:
            errors.append("thread %d: %s" % (number, error))

    threads = [threading.Thread(target=work, args=(n,)) for n in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)  # only to turn a hang into a failure
    check(not any(thread.is_alive() for thread in threads), "every thread finished")
    check(not errors, "no errors (%s)" % "; ".join(errors[:5]) if errors else "no errors")
    check(len(done) == THREADS, "%d of %d threads completed all %d rounds" % (len(done), THREADS, ROUNDS))
    setup.logout()
    setup.closeSession()


def main():
    global PIN
    if len(sys.argv) != 5 or sys.argv[1] not in ("wrapper", "direct"):
        raise SystemExit(__doc__)
    mode, module, label, PIN = sys.argv[1:]
    host = Host(module, label)
    try:
        if mode == "direct":
            print("SoftHSM2 directly")
            information(host, wrapped=False)
            login_survives(host, CKS_RW_PUBLIC_SESSION)
        else:
            print("through the wrapper")
            information(host, wrapped=True)
            login_survives(host, CKS_RW_USER_FUNCTIONS)
            empty_pin(host, PIN)
            threads_at_once(host, PIN)
            finalize_and_initialize(host)
    except PyKCS11.PyKCS11Error as error:
        print("FAILED: %s" % error)
        return 1
    if failures:
        print("FAILED: %d check(s)" % len(failures))
        return 1
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
