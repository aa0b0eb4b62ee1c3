#!/usr/bin/python3
"""What the browser tests need beyond the shell: the HTTPS site, an RSA key pair (PKCS #1, DER)
written to the token usable without a login, and the two browsers driven with every wait bounded.

  browsers.py serve CERT KEY CA PORT LOG
  browsers.py login-free-key-pair MODULE LABEL PIN KEY_DER ID
  browsers.py firefox PROFILE URL PIN TOKEN LOGIN_FIRST SHOT
  browsers.py chromium USER_DATA_DIR URL SHOT

Each browser command prints one JSON line: what the page said, the browser's exit status, and
how long it took to quit (from the quit request, or from the page's arrival when the browser
quits by itself).
"""
import base64
import html
import http.server
import json
import os
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time

# ---- the site ----

SHORT_NAMES = {"commonName": "CN", "organizationName": "O", "organizationalUnitName": "OU"}


def subject_text(cert):
    return ", ".join(f"{SHORT_NAMES.get(k, k)}={v}" for rdn in cert["subject"] for k, v in rdn)


def serve(cert, key, ca, port, log_path):
    log = open(log_path, "a", buffering=1)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    context.load_verify_locations(ca)
    context.verify_mode = ssl.CERT_REQUIRED

    class Handler(http.server.BaseHTTPRequestHandler):
        def setup(self):
            # The handshake here, in the connection's own thread, so that a client that stops
            # half-way holds up no other connection.
            self.request.settimeout(30)
            self.request.do_handshake()
            super().setup()

        def do_GET(self):
            subject = subject_text(self.request.getpeercert())
            log.write(f"{self.path} from {subject}\n")
            body = ("<!DOCTYPE html><html><head><title>kcwrap login</title></head><body>"
                    f"<h1>Logged in</h1><p id=\"subject\">{html.escape(subject)}</p>"
                    "</body></html>").encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, format, *args):
            pass

    class Server(http.server.ThreadingHTTPServer):
        daemon_threads = True

        def get_request(self):
            sock, address = self.socket.accept()
            tls = context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
            return tls, address

        def handle_error(self, request, address):
            log.write(f"connection failed: {sys.exc_info()[1]!r}\n")

    server = Server(("127.0.0.1", port), Handler)
    log.write("listening\n")
    server.serve_forever()


# ---- a key the token lets be used without a login ----

def der_items(data):
    """The (tag, contents) of each DER item in data, one level deep."""
    i = 0
    while i < len(data):
        tag, length = data[i], data[i + 1]
        i += 2
        if length & 0x80:
            count = length & 0x7F
            length = int.from_bytes(data[i:i + count], "big")
            i += count
        yield tag, data[i:i + length]
        i += length


def login_free_key_pair(module, label, pin, key_der, key_id):
    import PyKCS11
    from PyKCS11 import LowLevel as ll
    # An RSAPrivateKey (PKCS #1): version, n, e, d, p, q, d mod (p-1), d mod (q-1), q^-1 mod p.
    with open(key_der, "rb") as f:
        (_, sequence), = der_items(f.read())
    parts = [value.lstrip(b"\0") or b"\0" for _, value in der_items(sequence)]
    _, n, e, d, p, q, dp, dq, qinv = parts
    ident = bytes.fromhex(key_id)
    lib = PyKCS11.PyKCS11Lib()
    lib.load(module)
    slot = next(s for s in lib.getSlotList(tokenPresent=True)
                if lib.getTokenInfo(s).label.strip() == label)
    session = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
    session.login(pin)
    session.createObject([
        (ll.CKA_CLASS, ll.CKO_PRIVATE_KEY), (ll.CKA_KEY_TYPE, ll.CKK_RSA),
        (ll.CKA_TOKEN, True), (ll.CKA_PRIVATE, False), (ll.CKA_SENSITIVE, True),
        (ll.CKA_SIGN, True), (ll.CKA_DECRYPT, True), (ll.CKA_ID, ident),
        (ll.CKA_LABEL, "client"), (ll.CKA_MODULUS, n), (ll.CKA_PUBLIC_EXPONENT, e),
        (ll.CKA_PRIVATE_EXPONENT, d), (ll.CKA_PRIME_1, p), (ll.CKA_PRIME_2, q),
        (ll.CKA_EXPONENT_1, dp), (ll.CKA_EXPONENT_2, dq), (ll.CKA_COEFFICIENT, qinv)])
    # NSS takes a certificate for a user's only if it finds the key beside it; before a login
    # it looks for the public key.
    session.createObject([
        (ll.CKA_CLASS, ll.CKO_PUBLIC_KEY), (ll.CKA_KEY_TYPE, ll.CKK_RSA), (ll.CKA_TOKEN, True),
        (ll.CKA_VERIFY, True), (ll.CKA_ID, ident), (ll.CKA_LABEL, "client"),
        (ll.CKA_MODULUS, n), (ll.CKA_PUBLIC_EXPONENT, e)])
    session.logout()
    session.closeSession()


# ---- the browsers ----

class Failure(Exception):
    pass


def start(command, log_path, read_output=False):
    """Starts a browser in a process group of its own, so that all of it can be stopped; its
    messages go to log_path, its output too unless it is to be read."""
    log = open(log_path, "ab")
    return subprocess.Popen(command, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE if read_output else log, stderr=log,
                            start_new_session=True)


def log_tail(log_path, lines=25):
    """The end of a browser's own messages, to go with a failure; the profile goes with the test."""
    with open(log_path, errors="replace") as f:
        return f.read().splitlines()[-lines:]


def stop(process):
    """Ends whatever is left of the browser's process group (all of it after a failure)."""
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    process.wait()


def wait_exit(process, seconds):
    try:
        return process.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        raise Failure(f"the browser did not quit within {seconds} s")


class Marionette:
    """Firefox's remote protocol: each message is its length in decimal, a colon and a JSON
    text; a command is [0, id, name, parameters], its answer [1, id, error, result]."""

    def __init__(self, port, process, deadline):
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", port), timeout=2)
                break
            except OSError:
                if process.poll() is not None:
                    raise Failure(f"Firefox ended at start with status {process.returncode}")
                if time.monotonic() > deadline:
                    raise Failure("Firefox's remote protocol never answered")
                time.sleep(0.2)
        self.sock.settimeout(40)
        self.buffer = b""
        self.next_id = 1
        hello = self.receive()
        if hello.get("marionetteProtocol") != 3:
            raise Failure(f"unexpected greeting {hello}")

    def receive(self):
        while b":" not in self.buffer:
            self.fill()
        length, _, self.buffer = self.buffer.partition(b":")
        while len(self.buffer) < int(length):
            self.fill()
        message, self.buffer = self.buffer[:int(length)], self.buffer[int(length):]
        return json.loads(message)

    def fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise Failure("Firefox closed the remote connection")
        self.buffer += data

    def __call__(self, name, **parameters):
        message_id = self.next_id
        self.next_id += 1
        text = json.dumps([0, message_id, name, parameters]).encode()
        self.sock.sendall(str(len(text)).encode() + b":" + text)
        while True:
            kind, answer_id, error, result = self.receive()
            if kind == 1 and answer_id == message_id:
                break
        if error:
            raise Failure(f"{name}: {error.get('error')}: {error.get('message')}")
        return result

    def script(self, source, *args):
        return self("WebDriver:ExecuteScript", script=source, args=list(args))["value"]


# Stands in for Firefox's prompt service in its chrome context: every password prompt (the
# token's PIN, asked for by NSS) is answered with the PIN and counted in a preference.
PROMPTER = r"""
const [pin] = arguments;
const counted = (text) => {
  const count = Services.prefs.getIntPref("kcwrap.test.prompts", 0);
  Services.prefs.setIntPref("kcwrap.test.prompts", count + 1);
  Services.prefs.setStringPref("kcwrap.test.prompt", text);
};
const prompt = {
  QueryInterface: ChromeUtils.generateQI(["nsIPrompt"]),
  promptPassword(title, text, password) { counted(text); password.value = pin; return true; },
  alert() {}, confirm() { return false; }, prompt() { return false; },
  promptUsernameAndPassword() { return false; },
};
const service = {
  QueryInterface: ChromeUtils.generateQI(["nsIPromptFactory", "nsIPromptService"]),
  getPrompt(parent, iid) { return prompt.QueryInterface(iid); },
  promptPassword(parent, title, text, password) {
    counted(text); password.value = pin; return true;
  },
  alert() {}, confirm() { return false; }, prompt() { return false; },
};
const factory = {
  QueryInterface: ChromeUtils.generateQI(["nsIFactory"]),
  createInstance(iid) { return service.QueryInterface(iid); },
};
Components.manager.QueryInterface(Ci.nsIComponentRegistrar).registerFactory(
  Components.ID("{5d0c3e52-8a47-4a3e-9b3c-6f1b2e7d4c11}"), "kcwrap test prompter",
  "@mozilla.org/prompter;1", factory);
return true;
"""

# The token as Firefox sees it: its module's library, and whether it is logged in at the start
# and after an optional login (with the PIN from the prompter).
TOKEN = r"""
const [name, login] = arguments;
return (async () => {
  const modules = Cc["@mozilla.org/security/pkcs11moduledb;1"].getService(Ci.nsIPKCS11ModuleDB);
  for (const module of await modules.listModules()) {
    for (const slot of module.slots) {
      const token = slot.getToken();
      if (token.tokenName != name) continue;
      const atStart = token.isLoggedIn;
      if (login) await token.login(false);
      return { library: module.libName, atStart, beforeThePage: token.isLoggedIn };
    }
  }
  return null;
})();
"""

PROMPTS = r"""
return [Services.prefs.getIntPref("kcwrap.test.prompts", 0),
        Services.prefs.getStringPref("kcwrap.test.prompt", "")];
"""


def is_png(path):
    try:
        with open(path, "rb") as f:
            return f.read(8) == b"\x89PNG\r\n\x1a\n"
    except OSError:
        return False


def firefox(profile, url, pin, token_name, login_first, shot):
    port = 2828
    log = os.path.join(profile, "firefox.log")
    process = start(["firefox-esr", "--headless", "--no-remote", "--marionette",
                     "-remote-allow-system-access", "--profile", profile, "about:blank"], log)
    result = {}
    try:
        m = Marionette(port, process, time.monotonic() + 30)
        m("WebDriver:NewSession", capabilities={"timeouts": {"pageLoad": 30000, "script": 20000}})
        m("Marionette:SetContext", value="chrome")
        m.script(PROMPTER, pin)
        result["token"] = m.script(TOKEN, token_name, login_first)
        result["prompts before the page"] = m.script(PROMPTS)[0]
        m("Marionette:SetContext", value="content")
        m("WebDriver:Navigate", url=url)
        result["page"] = m.script("return document.body ? document.body.innerText : ''")
        png = m("WebDriver:TakeScreenshot", full=True, hash=False)["value"]
        with open(shot, "wb") as f:
            f.write(base64.b64decode(png))
        result["shot"] = is_png(shot)
        m("Marionette:SetContext", value="chrome")
        result["prompts"], result["prompt"] = m.script(PROMPTS)
        quit_start = time.monotonic()
        try:
            m("Marionette:Quit", flags=["eAttemptQuit"])
        except Failure as e:
            # The connection may close before the answer arrives.
            if "closed" not in str(e):
                raise
        result["status"] = wait_exit(process, 30)
        result["quit"] = round(time.monotonic() - quit_start, 3)
    except (Failure, OSError) as e:
        result["error"] = str(e)
        result["log"] = log_tail(log)
    finally:
        stop(process)
    print(json.dumps(result))


def chromium(user_data, url, shot):
    command = ["chromium", "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
               "--disable-background-networking", "--disable-component-update", "--disable-sync",
               f"--user-data-dir={user_data}", "--window-size=800,600",
               f"--screenshot={shot}", "--dump-dom", url]
    if os.geteuid() == 0:
        command.insert(1, "--no-sandbox")
    log = os.path.join(user_data, "chromium.log")
    process = start(command, log, read_output=True)
    result = {}
    try:
        # The page is written out whole just before the browser begins to quit: the time from
        # its arrival to the end of the process is the quit's.
        chunks, arrived = [], []

        def read():
            for chunk in iter(lambda: process.stdout.read1(65536), b""):
                if not arrived:
                    arrived.append(time.monotonic())
                chunks.append(chunk)

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        reader.join(45)
        if reader.is_alive():
            raise Failure("Chromium did not end within 45 s")
        result["status"] = wait_exit(process, 10)
        result["page"] = b"".join(chunks).decode(errors="replace")
        result["shot"] = is_png(shot)
        if arrived:
            result["quit"] = round(time.monotonic() - arrived[0], 3)
    except (Failure, OSError) as e:
        result["error"] = str(e)
        result["log"] = log_tail(log)
    finally:
        stop(process)
    print(json.dumps(result))


def main(argv):
    command, args = argv[1], argv[2:]
    if command == "serve":
        serve(args[0], args[1], args[2], int(args[3]), args[4])
    elif command == "login-free-key-pair":
        login_free_key_pair(*args)
    elif command == "firefox":
        profile, url, pin, token_name, login_first, shot = args
        firefox(profile, url, pin, token_name, login_first == "login", shot)
    elif command == "chromium":
        chromium(*args)
    else:
        sys.exit(f"unknown command {command}")


if __name__ == "__main__":
    main(sys.argv)
