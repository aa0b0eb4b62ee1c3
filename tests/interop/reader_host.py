#!/usr/bin/python3
"""A ctypes PKCS #11 host for the reader-stack test, driven line by line by reader_stack.py.

ctypes lets go of the GIL during a call, so that many of this host's threads can be blocked in
C_WaitForSlotEvent at once (PyKCS11 keeps the GIL and lets only one in).

Usage: reader_host.py MODULE      (commands on stdin, one JSON object a line on stdout)
Commands: init | slots all|present count|buffer | waiters N block|poll |
          finalize | token SLOT | sign PIN FILE | sign_in_call PIN | close_all | quit
Every command is answered by one line {"done": COMMAND, ...}; waiter threads add lines of
their own: {"waiting": i} before each blocking call, {"told": i, "rv": RV, "slot": S,
"present": P} for each answer, {"ended": i, "rv": RV} when a thread stops.
"""
import ctypes
import json
import os
import sys
import threading
import time
from ctypes import Structure, byref, c_char, c_ubyte, c_ulong, c_void_p

CK_ULONG = c_ulong
CKR_OK = 0x0
CKR_NO_EVENT = 0x8
CKF_DONT_BLOCK = 0x1
CKF_OS_LOCKING_OK = 0x2
CKF_TOKEN_PRESENT = 0x1
CKF_SERIAL_SESSION = 0x4
CKU_USER = 1
CKA_CLASS = 0x0
CKA_VALUE = 0x11
CKA_ID = 0x102
CKO_CERTIFICATE = 1
CKO_PRIVATE_KEY = 3
CKM_SHA256_RSA_PKCS = 0x40
# A poller's pause between two asks, as a host that polls would have it.
POLL_PAUSE = 0.2


class Version(Structure):
    _fields_ = [("major", c_ubyte), ("minor", c_ubyte)]


class InitArgs(Structure):
    _fields_ = [("CreateMutex", c_void_p), ("DestroyMutex", c_void_p), ("LockMutex", c_void_p),
                ("UnlockMutex", c_void_p), ("flags", CK_ULONG), ("pReserved", c_void_p)]


class SlotInfo(Structure):
    _fields_ = [("slotDescription", c_char * 64), ("manufacturerID", c_char * 32),
                ("flags", CK_ULONG), ("hardwareVersion", Version), ("firmwareVersion", Version)]


class TokenInfo(Structure):
    _fields_ = [("label", c_char * 32), ("manufacturerID", c_char * 32), ("model", c_char * 16),
                ("serialNumber", c_char * 16), ("flags", CK_ULONG)] + \
        [(name, CK_ULONG) for name in (
            "ulMaxSessionCount", "ulSessionCount", "ulMaxRwSessionCount", "ulRwSessionCount",
            "ulMaxPinLen", "ulMinPinLen", "ulTotalPublicMemory", "ulFreePublicMemory",
            "ulTotalPrivateMemory", "ulFreePrivateMemory")] + \
        [("hardwareVersion", Version), ("firmwareVersion", Version), ("utcTime", c_char * 16)]


class Mechanism(Structure):
    _fields_ = [("mechanism", CK_ULONG), ("pParameter", c_void_p), ("ulParameterLen", CK_ULONG)]


class Attribute(Structure):
    _fields_ = [("type", CK_ULONG), ("pValue", c_void_p), ("ulValueLen", CK_ULONG)]


out_lock = threading.Lock()


def say(**fields):
    with out_lock:
        sys.stdout.write(json.dumps(fields) + "\n")
        sys.stdout.flush()


class Host:
    def __init__(self, module):
        self.lib = ctypes.CDLL(module)
        for name in ("C_Initialize", "C_Finalize", "C_GetSlotList", "C_GetSlotInfo",
                     "C_GetTokenInfo", "C_WaitForSlotEvent", "C_OpenSession", "C_CloseAllSessions",
                     "C_Login", "C_FindObjectsInit", "C_FindObjects", "C_FindObjectsFinal",
                     "C_GetAttributeValue", "C_SignInit", "C_Sign"):
            getattr(self.lib, name).restype = CK_ULONG
        self.waiters = []

    # --- commands
    def init(self):
        args = InitArgs(flags=CKF_OS_LOCKING_OK)
        return {"rv": self.lib.C_Initialize(byref(args))}

    def slots(self, which, how):
        present = 1 if which == "present" else 0
        count = CK_ULONG(0)
        if how == "count":
            rv = self.lib.C_GetSlotList(present, None, byref(count))
            return {"rv": rv, "count": count.value}
        ids = (CK_ULONG * 16)()
        count.value = 16
        rv = self.lib.C_GetSlotList(present, ids, byref(count))
        return {"rv": rv, "count": count.value, "slots": list(ids[:count.value]) if rv == 0 else []}

    def present(self, slot):
        info = SlotInfo()
        if self.lib.C_GetSlotInfo(CK_ULONG(slot), byref(info)) != CKR_OK:
            return None
        return bool(info.flags & CKF_TOKEN_PRESENT)

    def token(self, slot):
        info = TokenInfo()
        rv = self.lib.C_GetTokenInfo(CK_ULONG(int(slot)), byref(info))
        return {"rv": rv, "label": info.label.decode(errors="replace").strip() if rv == 0 else ""}

    def waiter(self, index, poll):
        flags = CKF_DONT_BLOCK if poll else 0
        while True:
            slot = CK_ULONG(0xFFFF)
            if not poll:
                say(waiting=index)
            rv = self.lib.C_WaitForSlotEvent(CK_ULONG(flags), byref(slot), None)
            if poll and rv == CKR_NO_EVENT:
                time.sleep(POLL_PAUSE)
                continue
            if rv != CKR_OK:
                say(ended=index, rv=rv)
                return
            say(told=index, rv=rv, slot=slot.value, present=self.present(slot.value))

    def start_waiters(self, count, mode):
        for i in range(int(count)):
            t = threading.Thread(target=self.waiter, args=(len(self.waiters), mode == "poll"),
                                 daemon=True)
            self.waiters.append(t)
            t.start()
        return {}

    def finalize(self):
        rv = self.lib.C_Finalize(None)
        left = []
        deadline = time.monotonic() + 20
        for t in self.waiters:
            t.join(max(0.0, deadline - time.monotonic()))
            if t.is_alive():
                left.append(t.name)
        self.waiters = [t for t in self.waiters if t.is_alive()]
        return {"rv": rv, "still_waiting": len(left)}

    def find(self, session, cls):
        klass = CK_ULONG(cls)
        template = (Attribute * 1)(Attribute(CKA_CLASS, ctypes.cast(byref(klass), c_void_p),
                                             ctypes.sizeof(klass)))
        rv = self.lib.C_FindObjectsInit(session, template, CK_ULONG(1))
        if rv != CKR_OK:
            raise RuntimeError("C_FindObjectsInit: 0x%x" % rv)
        handles = (CK_ULONG * 4)()
        count = CK_ULONG(0)
        rv = self.lib.C_FindObjects(session, handles, CK_ULONG(4), byref(count))
        self.lib.C_FindObjectsFinal(session)
        if rv != CKR_OK or count.value == 0:
            raise RuntimeError("C_FindObjects: 0x%x, %d found" % (rv, count.value))
        return handles[0]

    def value(self, session, handle):
        attribute = Attribute(CKA_VALUE, None, 0)
        rv = self.lib.C_GetAttributeValue(session, CK_ULONG(handle), byref(attribute), CK_ULONG(1))
        if rv != CKR_OK:
            raise RuntimeError("C_GetAttributeValue: 0x%x" % rv)
        buffer = ctypes.create_string_buffer(attribute.ulValueLen)
        attribute.pValue = ctypes.cast(buffer, c_void_p)
        rv = self.lib.C_GetAttributeValue(session, CK_ULONG(handle), byref(attribute), CK_ULONG(1))
        if rv != CKR_OK:
            raise RuntimeError("C_GetAttributeValue: 0x%x" % rv)
        return buffer.raw[:attribute.ulValueLen]

    def logged_in_session(self, pin):
        listed = self.slots("present", "buffer")
        if listed["rv"] != CKR_OK or not listed["slots"]:
            raise RuntimeError("no slot with a token: %r" % listed)
        session = CK_ULONG(0)
        rv = self.lib.C_OpenSession(CK_ULONG(listed["slots"][0]), CK_ULONG(CKF_SERIAL_SESSION),
                                    None, None, byref(session))
        if rv != CKR_OK:
            raise RuntimeError("C_OpenSession: 0x%x" % rv)
        pin_bytes = pin.encode()
        rv = self.lib.C_Login(session, CK_ULONG(CKU_USER), pin_bytes, CK_ULONG(len(pin_bytes)))
        if rv != CKR_OK:
            raise RuntimeError("C_Login: 0x%x" % rv)
        return session

    def sign_with(self, session, message):
        key = self.find(session, CKO_PRIVATE_KEY)
        mechanism = Mechanism(CKM_SHA256_RSA_PKCS, None, 0)
        rv = self.lib.C_SignInit(session, byref(mechanism), CK_ULONG(key))
        if rv != CKR_OK:
            return rv, b""
        signature = (c_ubyte * 512)()
        length = CK_ULONG(512)
        rv = self.lib.C_Sign(session, message, CK_ULONG(len(message)), signature, byref(length))
        return rv, bytes(signature[:length.value]) if rv == CKR_OK else b""

    def sign(self, pin, path):
        """Logs in, signs the file's bytes, and gives the signature and the certificate."""
        with open(path, "rb") as f:
            message = f.read()
        session = self.logged_in_session(pin)
        certificate = self.value(session, self.find(session, CKO_CERTIFICATE))
        rv, signature = self.sign_with(session, message)
        return {"rv": rv, "signature": signature.hex(), "certificate": certificate.hex()}

    def sign_in_call(self, pin):
        """Logs in and signs; the card is taken out while the card holds C_Sign."""
        session = self.logged_in_session(pin)
        say(signing=True)
        rv, _ = self.sign_with(session, b"pulled out in a call")
        return {"rv": rv}

    def close_all(self):
        listed = self.slots("all", "buffer")
        return {"rv": [self.lib.C_CloseAllSessions(CK_ULONG(s)) for s in listed["slots"]]}


def main():
    host = Host(sys.argv[1])
    say(ready=True)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        command, args = words[0], words[1:]
        if command == "quit":
            say(done="quit")
            break
        handler = {"init": host.init, "slots": host.slots, "waiters": host.start_waiters,
                   "finalize": host.finalize,
                   "token": host.token, "sign": host.sign, "sign_in_call": host.sign_in_call,
                   "close_all": host.close_all}[command]
        try:
            result = handler(*args)
        except RuntimeError as error:
            result = {"error": str(error)}
        say(done=command, **result)
    sys.stdout.flush()
    # Waiters still blocked in the module must not hold the process: end it as it stands.
    os._exit(0)


if __name__ == "__main__":
    main()
