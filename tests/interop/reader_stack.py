#!/usr/bin/python3
"""Slot events, the reload and signing on a real reader stack, through the wrapper and directly.

A private pcscd (in a mount namespace of its own, a scratch folder over /run), vpcd's two readers
on a free pair of ports of 127.0.0.1, the project's virtual PIV card (piv_card.py) and OpenSC's
PKCS #11 module, which the wrapper loads as its token module. Every scene runs twice, in a fresh
host process each (reader_host.py): with the wrapper, and with OpenSC's module directly; the
table at the end sets the two beside each other. A scene fails where the wrapper does not answer
as it should; the direct run is the reference it is set beside, and where the wrapper means to
answer otherwise (it waits for a reader, it carries waiters over a reload), the scene says so.

Usage: reader_stack.py WORK WRAPPER OPENSC_MODULE [SCENE...]
"""
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"
PIN = "123456"
VPCD_DRIVER = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so"
VICC_PATH = "/usr/lib/python3/site-packages/virtualsmartcard"
CRYPTODOME = "/usr/lib/python3/dist-packages/Cryptodome"
CKR_OK = 0
CKR_CRYPTOKI_NOT_INITIALIZED = 0x190
# Slot IDs of OpenSC's module for the first and the second reader.
SLOT_A, SLOT_B = 0, 4
# Bounds that turn a hang into a failure; no scene waits for one to pass.
EVENT_BOUND = 45.0
CALL_BOUND = 90.0
# How long a reference run (OpenSC's module directly) is watched for what it may never do.
REFERENCE_BOUND = 8.0


class Failure(Exception):
    pass


def free_port_pair():
    """A port P of 127.0.0.1 with P+1 free too, for vpcd's two readers."""
    for _ in range(200):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if port >= 65535:
            continue
        try:
            with socket.socket() as a, socket.socket() as b:
                a.bind(("127.0.0.1", port))
                b.bind(("127.0.0.1", port + 1))
            return port
        except OSError:
            continue
    raise Failure("no free pair of ports")


class Lines:
    """A child's stdout, one line a record, kept in full so that a scene can look back."""

    def __init__(self, stream, parse):
        self.items = []
        self.cond = threading.Condition()
        self.closed = False
        self.thread = threading.Thread(target=self.pump, args=(stream, parse), daemon=True)
        self.thread.start()

    def pump(self, stream, parse):
        for raw in stream:
            item = parse(raw)
            with self.cond:
                self.items.append(item)
                self.cond.notify_all()
        with self.cond:
            self.closed = True
            self.cond.notify_all()

    def wait(self, test, what, since=0, count=1, bound=EVENT_BOUND):
        """The count-th item from index since on for which test holds; fails after bound."""
        deadline = time.monotonic() + bound
        with self.cond:
            while True:
                found = [(i, x) for i, x in enumerate(self.items[since:], since) if test(x)]
                if len(found) >= count:
                    return found[count - 1]
                left = deadline - time.monotonic()
                if left <= 0 or self.closed:
                    raise Failure("%s: not seen within %.0f s" % (what, bound))
                self.cond.wait(left)

    def mark(self):
        with self.cond:
            return len(self.items)

    def since(self, index):
        with self.cond:
            return list(self.items[index:])


class Stack:
    """pcscd, vpcd's readers and the card, in the scratch folder work."""

    def __init__(self, work):
        self.work = work
        self.pcscd = None
        self.pcscd_log = None
        self.cards = {}
        self.port = free_port_pair()
        # Clients find pcscd through this link, which names the socket of the pcscd started last:
        # a new pcscd can take over from a running one without a moment with none.
        self.socket_path = os.path.join(work, "pcscd.comm")
        if os.path.lexists(self.socket_path):
            os.unlink(self.socket_path)
        self.pki = os.path.join(work, "pki")
        self.pythonpath = os.path.join(work, "python")
        os.makedirs(self.pythonpath, exist_ok=True)
        # vicc imports Crypto, which Debian ships as Cryptodome.
        link = os.path.join(self.pythonpath, "Crypto")
        if not os.path.lexists(link):
            os.symlink(CRYPTODOME, link)
        self.make_pki()

    def make_pki(self):
        os.makedirs(self.pki, exist_ok=True)
        self.key = os.path.join(self.pki, "key.pem")
        self.cert = os.path.join(self.pki, "cert.der")
        pem = os.path.join(self.pki, "cert.pem")
        log = os.path.join(self.pki, "openssl.txt")
        with open(log, "w") as out:
            for command in (
                    ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", self.key,
                     "-out", pem, "-days", "2", "-subj", "/CN=kcwrap reader test"],
                    ["openssl", "x509", "-in", pem, "-outform", "DER", "-out", self.cert]):
                if subprocess.call(command, stdout=out, stderr=out) != 0:
                    raise Failure("openssl could not make the card's key and certificate")

    # --- pcscd
    def start_pcscd(self, readers=True):
        assert self.pcscd is None
        conf = os.path.join(self.work, "reader.conf.d" if readers else "no-readers.d")
        os.makedirs(conf, exist_ok=True)
        if readers:
            with open(os.path.join(conf, "vpcd"), "w") as f:
                f.write('FRIENDLYNAME "Virtual PCD"\nDEVICENAME /dev/null:%d\nLIBPATH %s\n'
                        'CHANNELID %d\n' % (self.port, VPCD_DRIVER, self.port))
        self.run_dir = tempfile.mkdtemp(prefix="run-", dir=self.work)
        # pcscd's socket and pid file are fixed under /run: a /run of its own, in a mount
        # namespace of its own. unshare and sh exec, so the PID is pcscd's.
        command = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                   'mount --bind "$0" /run && exec pcscd -f -d -c "$1"', self.run_dir, conf]
        self.pcscd = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                      stdin=subprocess.DEVNULL, text=True, errors="replace")
        self.pcscd_log = Lines(self.pcscd.stdout, lambda raw: raw.rstrip("\n"))
        self.pcscd_log.wait(lambda line: "daemon ready" in line, "pcscd ready")
        link = self.socket_path + ".new"
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(os.path.join(self.run_dir, "pcscd", "pcscd.comm"), link)
        os.replace(link, self.socket_path)

    def take_over(self, readers=True):
        """A new pcscd serves the clients that connect from now on; the old one goes once the
        caller has no more use for it (stop_pcscd of the state this returns)."""
        old = (self.pcscd, self.pcscd_log, self.run_dir)
        self.pcscd = None
        self.start_pcscd(readers)
        return old

    def stop_old(self, old):
        current = (self.pcscd, self.pcscd_log, self.run_dir)
        self.pcscd, self.pcscd_log, self.run_dir = old
        cards, self.cards = self.cards, {}
        try:
            self.stop_pcscd()
        finally:
            self.pcscd, self.pcscd_log, self.run_dir = current
            self.cards = cards

    def stop_pcscd(self, kill=False):
        if self.pcscd is None:
            return
        self.pcscd.send_signal(signal.SIGKILL if kill else signal.SIGTERM)
        try:
            self.pcscd.wait(10)
        except subprocess.TimeoutExpired:
            self.pcscd.kill()
            self.pcscd.wait()
        self.pcscd_log.thread.join(5)
        self.pcscd = None
        # A killed pcscd leaves its socket and pid file in our /run; the next start needs it clean.
        for name in ("pcscd.comm", "pcscd.pid"):
            path = os.path.join(self.run_dir, "pcscd", name)
            if os.path.lexists(path):
                os.unlink(path)
        # The card's program ends with its reader.
        for reader in list(self.cards):
            self.cards.pop(reader).wait(10)

    def contexts(self, since=0, upto=None):
        """The client contexts that pcscd holds by its log (each is established and released
        there, also when its client dies), over the log's lines since .. upto, both included."""
        lines = self.pcscd_log.since(since)
        if upto is not None:
            lines = lines[:upto + 1 - since]
        return sum(1 for line in lines if "Establishing Context" in line) - \
            sum(1 for line in lines if "Releasing Context" in line)

    # --- the card
    def insert(self, reader, *options):
        assert reader not in self.cards
        mark = self.pcscd_log.mark()
        env = dict(os.environ, PYTHONPATH=self.pythonpath + ":" + VICC_PATH)
        card = subprocess.Popen([PYTHON, os.path.join(HERE, "piv_card.py"), str(self.port + reader),
                                 self.key, self.cert, PIN] + list(options),
                                stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, env=env,
                                text=True)
        card.lines = Lines(card.stdout, lambda raw: raw.strip())
        card.lines.wait(lambda line: line == "inserted", "the card joining reader %d" % reader)
        self.cards[reader] = card
        self.pcscd_log.wait(lambda line: "Card inserted into Virtual PCD 00 %02d" % reader in line,
                            "pcscd seeing the card in reader %d" % reader, since=mark)
        return card

    def remove(self, reader):
        card = self.cards.pop(reader)
        mark = self.pcscd_log.mark()
        card.terminate()
        card.wait(10)
        self.pcscd_log.wait(lambda line: "Card Removed From Virtual PCD 00 %02d" % reader in line,
                            "pcscd seeing the card leave reader %d" % reader, since=mark)

    def close(self):
        for reader in list(self.cards):
            self.remove(reader)
        self.stop_pcscd()


class Host:
    """reader_host.py with one module: the wrapper, or OpenSC's module directly."""

    def __init__(self, work, module, env):
        self.err = open(os.path.join(work, "host.err"), "a")
        self.proc = subprocess.Popen([PYTHON, os.path.join(HERE, "reader_host.py"), module],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.err, env=env, text=True)
        self.lines = Lines(self.proc.stdout, json.loads)
        self.lines.wait(lambda x: x.get("ready"), "the host's start")

    def send(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        return self.lines.mark()

    def answer(self, command, since, bound=CALL_BOUND):
        name = command.split()[0]
        return self.lines.wait(lambda x: x.get("done") == name, "the answer to " + command,
                               since=since, bound=bound)[1]

    def call(self, command, bound=CALL_BOUND):
        return self.answer(command, self.send(command), bound)

    def start_waiters(self, threads):
        """Starts threads blocking in C_WaitForSlotEvent and returns once each waits there."""
        mark = self.send("waiters %d block" % threads)
        for i in range(threads):
            self.lines.wait(lambda x, i=i: x.get("waiting") == i, "thread %d waiting" % i, since=mark)
        self.settled("the waiters")
        return mark

    def answered_within(self, command, since, seconds):
        """The answer if it comes within seconds, else None (the call is still going on)."""
        try:
            return self.answer(command, since, seconds)
        except Failure:
            return None

    def settled(self, what):
        """Waits until every thread of the host sleeps, twice in a row: the waiters are blocked in
        their calls, not on their way there."""
        deadline = time.monotonic() + EVENT_BOUND
        calm = 0
        while calm < 2:
            if time.monotonic() > deadline:
                raise Failure(what + ": the host's threads did not settle")
            states = []
            for tid in os.listdir("/proc/%d/task" % self.proc.pid):
                try:
                    with open("/proc/%d/task/%s/stat" % (self.proc.pid, tid)) as f:
                        states.append(f.read().rsplit(")", 1)[1].split()[0])
                except OSError:
                    pass
            calm = calm + 1 if all(s in "SD" for s in states) else 0
            time.sleep(0.05)

    def close(self):
        if self.proc.poll() is None:
            try:
                self.send("quit")
                self.proc.wait(10)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        self.lines.thread.join(5)
        self.err.close()


def told(item, thread=None):
    return "told" in item and (thread is None or item["told"] == thread)


class Scenes:
    def __init__(self, work, wrapper, opensc):
        self.work = work
        self.modules = {"kcwrap": wrapper, "direct": opensc}
        self.lib = os.path.join(work, "lib")
        os.makedirs(self.lib, exist_ok=True)
        # The wrapper loads its token module by the bare name.
        link = os.path.join(self.lib, "libvbpcore1.so")
        if not os.path.lexists(link):
            os.symlink(opensc, link)
        self.home = os.path.join(work, "home")
        os.makedirs(self.home, exist_ok=True)

    def host(self, stack, kind):
        # No empty entry on the library path: it would name the current folder.
        path = ":".join(p for p in (self.lib, os.environ.get("LD_LIBRARY_PATH")) if p)
        env = dict(os.environ, PCSCLITE_CSOCK_NAME=stack.socket_path, HOME=self.home,
                   LD_LIBRARY_PATH=path)
        return Host(self.work, self.modules[kind], env)

    @staticmethod
    def check(ok, what):
        if not ok:
            raise Failure(what)

    # --- the events scenes: each waiter told of each change of each reader
    def tell(self, host, stack, waiters, since, reader, insert, every):
        """Inserts or removes the card in reader. With every, each waiter must be told of its
        slot with the token's new state; else at least one, and the others as they are once the
        host has settled. Returns, for each waiter told, the index after the line that told it."""
        slot = (SLOT_A, SLOT_B)[reader]
        if insert:
            stack.insert(reader)
        else:
            stack.remove(reader)

        def about(i):
            return lambda x: told(x, i) and x["slot"] == slot and x["present"] == insert
        what = "the card %s reader %d" % ("in" if insert else "out of", reader)
        after = {}
        if not every:
            start = min(since.values())
            try:
                host.lines.wait(lambda x: told(x) and x["told"] in since and about(x["told"])(x),
                                "a thread told of " + what, since=start, bound=REFERENCE_BOUND)
            except Failure:
                return after
            host.settled("the host after " + what)
        for i in waiters:
            if every:
                index, _ = host.lines.wait(about(i), "thread %d told of %s" % (i, what),
                                           since=since[i])
                after[i] = index + 1
            else:
                found = [n for n, x in enumerate(host.lines.since(since[i]), since[i])
                         if about(i)(x)]
                if found:
                    after[i] = found[0] + 1
        return after

    def events(self, kind, threads, poll=False):
        """Insertion and removal in both readers, told to each waiting thread (or poller).
        Directly, OpenSC's module tells at most one of several threads waiting at once (often
        none for seconds); the wrapper must tell each. The reference run then stops at the first
        change that no thread is told of."""
        every = kind == "kcwrap" or threads == 1
        stack = Stack(self.work)
        stack.start_pcscd()
        host = self.host(stack, kind)
        try:
            self.check(host.call("init")["rv"] == CKR_OK, "C_Initialize")
            mark = host.send("waiters %d %s" % (threads, "poll" if poll else "block"))
            host.answer("waiters", mark)
            since = {i: mark for i in range(threads)}
            counts = []
            for reader in (0, 1):
                for insert in (True, False):
                    if not poll:
                        for i in since:
                            host.lines.wait(lambda x, i=i: x.get("waiting") == i,
                                            "thread %d waiting for the card %s reader %d" % (
                                                i, "in" if insert else "out of", reader),
                                            since=since[i])
                        host.settled("the waiters")
                    since = self.tell(host, stack, since.keys(), since, reader, insert, every)
                    counts.append(len(since))
                    if not since:
                        break
                if not since:
                    break
            return "told of the %d changes: %s of %d threads" % (
                len(counts), ", ".join(str(n) for n in counts), threads)
        finally:
            host.close()
            stack.close()

    def waiters_1(self, kind):
        return self.events(kind, 1)

    def waiters_16(self, kind):
        return self.events(kind, 16)

    def poller(self, kind):
        return self.events(kind, 1, poll=True)

    # --- the reload
    def late_pcscd(self, kind, how):
        """pcscd starts after the host: through the wrapper the host's first slot list waits in
        the reload until the readers are there; directly it is empty, and a later one finds
        them."""
        stack = Stack(self.work)
        host = self.host(stack, kind)
        try:
            self.check(host.call("init")["rv"] == CKR_OK, "C_Initialize without pcscd")
            command = "slots all " + how
            mark = host.send(command)
            first = host.answered_within(command, mark, 1.5)
            stack.start_pcscd()
            if kind == "kcwrap":
                self.check(first is None, "the slot list did not wait for a reader: %r" % first)
                first = host.answer(command, mark)
                self.check(first["rv"] == CKR_OK and first["count"] == 2,
                           "the reload did not find both readers: %r" % first)
                if how == "buffer":
                    self.check(first["slots"] == [SLOT_A, SLOT_B], "slots %r" % first["slots"])
                return "the first list waited for pcscd: %d slots" % first["count"]
            self.check(first is not None and first["count"] == 0,
                       "directly the first list is empty at once: %r" % first)
            # OpenSC's module looks for readers again only when asked for the count.
            deadline, lists = time.monotonic() + EVENT_BOUND, 1
            while True:
                later = host.call("slots all count")
                lists += 1
                if later["rv"] == CKR_OK and later["count"] == 2:
                    break
                self.check(time.monotonic() < deadline, "no later list finds both readers: %r"
                           % later)
                time.sleep(0.1)
            listed = host.call("slots all buffer")
            self.check(listed["slots"] == [SLOT_A, SLOT_B], "slots %r" % listed)
            return "the first list empty at once, the %d. one %d slots" % (lists, later["count"])
        finally:
            host.close()
            stack.close()

    def late_pcscd_count(self, kind):
        return self.late_pcscd(kind, "count")

    def late_pcscd_buffer(self, kind):
        return self.late_pcscd(kind, "buffer")

    def reload_under_waiters(self, kind):
        """Waiters in C_WaitForSlotEvent while the slot list reloads the token module for a
        reader that appears (a pcscd with readers takes over from one without): through the
        wrapper they are carried over the reload and told of the card inserted afterwards.
        Directly, the slot list is empty at once and the waiters end with the old pcscd."""
        threads = 4
        stack = Stack(self.work)
        stack.start_pcscd(readers=False)
        host = self.host(stack, kind)
        try:
            self.check(host.call("init")["rv"] == CKR_OK, "C_Initialize")
            mark = host.start_waiters(threads)
            mark = host.send("slots all count")
            first = host.answered_within("slots all count", mark, 1.5)
            old = stack.take_over()
            if kind == "kcwrap":
                self.check(first is None, "the slot list did not wait for a reader: %r" % first)
                first = host.answer("slots all count", mark)
                self.check(first["count"] == 2, "the reload found %r" % first)
                stack.stop_old(old)
                ended = [x for x in host.lines.since(0) if "ended" in x]
                self.check(not ended, "waiters ended in the reload: %r" % ended)
                stack.insert(0)
                for i in range(threads):
                    host.lines.wait(lambda x, i=i: told(x, i) and x["slot"] == SLOT_A and
                                    x["present"], "thread %d told of the card after the reload"
                                    % i, since=mark)
                return "%d waiters carried over, each told of the card" % threads
            stack.stop_old(old)
            later = host.call("slots all count")
            stack.insert(0)
            host.call("finalize")
            outcomes = host.lines.since(mark)
            told_card = {x["told"] for x in outcomes if told(x) and x["slot"] == SLOT_A and
                         x["present"]}
            ended = sorted({x["ended"] for x in outcomes if "ended" in x and
                            x["rv"] != CKR_CRYPTOKI_NOT_INITIALIZED})
            return ("list empty at once, a later one %d slots; %d of %d told of the card; "
                    "%d ended by pcscd's end" % (later["count"], len(told_card), threads,
                                                 len(ended)))
        finally:
            host.close()
            stack.close()

    def contexts_after_reloads(self, kind):
        """pcscd with no reader: the wrapper's slot list reloads the token module once a second;
        after 5 reloads pcscd must hold no more of the host's contexts than with OpenSC's module
        loaded directly. Each load of OpenSC's module establishes one context, so the count is
        taken as the load after the 5th reload establishes its own."""
        reloads = 5
        stack = Stack(self.work)
        stack.start_pcscd(readers=False)
        start = stack.pcscd_log.mark()
        host = self.host(stack, kind)
        try:
            self.check(host.call("init")["rv"] == CKR_OK, "C_Initialize")

            def established(line):
                return "Establishing Context" in line
            if kind == "kcwrap":
                mark = host.send("slots all count")
                index, _ = stack.pcscd_log.wait(established, "%d reloads" % reloads, since=start,
                                                count=1 + reloads)
                contexts = stack.contexts(start, index)
                # A reader appears: the reload finds it and the call ends.
                stack.stop_pcscd()
                stack.start_pcscd()
                self.check(host.answer("slots all count", mark)["count"] == 2,
                           "the reload did not find the readers")
            else:
                for _ in range(1 + reloads):
                    self.check(host.call("slots all count")["count"] == 0, "no slot without reader")
                stack.pcscd_log.wait(established, "the module's context", since=start)
                contexts = stack.contexts(start)
            self.results.setdefault("contexts", {})[kind] = contexts
            if kind == "kcwrap" and "direct" in self.results["contexts"]:
                direct = self.results["contexts"]["direct"]
                self.check(contexts <= direct, "%d contexts in pcscd after %d reloads, directly %d"
                           % (contexts, reloads, direct))
            return "%d contexts in pcscd" % contexts
        finally:
            host.close()
            stack.close()

    def finalize_with_waiters(self, kind):
        """C_Finalize lets every waiting thread go. Directly, OpenSC's module ends one waiter's
        wait but its C_Finalize does not return while several wait: several are asked of the
        wrapper alone."""
        return "; ".join(self.finalize_waiters(kind, threads)
                         for threads in ((1, 4) if kind == "kcwrap" else (1,)))

    def finalize_waiters(self, kind, threads):
        stack = Stack(self.work)
        stack.start_pcscd()
        stack.insert(0)
        host = self.host(stack, kind)
        try:
            self.check(host.call("init")["rv"] == CKR_OK, "C_Initialize")
            mark = host.start_waiters(threads)
            mark = host.lines.mark()
            done = host.call("finalize")
            self.check(done["rv"] == CKR_OK, "C_Finalize: %r" % done)
            self.check(done["still_waiting"] == 0,
                       "%d threads still waiting after C_Finalize" % done["still_waiting"])
            ends = sorted(x["rv"] for x in host.lines.since(mark) if "ended" in x)
            self.check(ends == [CKR_CRYPTOKI_NOT_INITIALIZED] * threads,
                       "the waiters' answers: %r" % ends)
            return "%d of %d let go with 0x%x" % (len(ends), threads, CKR_CRYPTOKI_NOT_INITIALIZED)
        finally:
            host.close()
            stack.close()

    def login_and_signature(self, kind):
        stack = Stack(self.work)
        stack.start_pcscd()
        stack.insert(0)
        host = self.host(stack, kind)
        try:
            self.check(host.call("init")["rv"] == CKR_OK, "C_Initialize")
            message = os.path.join(self.work, "message")
            with open(message, "wb") as f:
                f.write(os.urandom(100))
            signed = host.call("sign %s %s" % (PIN, message))
            self.check("error" not in signed and signed["rv"] == CKR_OK, "signing: %r" % signed)
            with open(stack.cert, "rb") as f:
                self.check(bytes.fromhex(signed["certificate"]) == f.read(),
                           "the token's certificate is not the card's")
            signature = os.path.join(self.work, "signature")
            with open(signature, "wb") as f:
                f.write(bytes.fromhex(signed["signature"]))
            public = os.path.join(self.work, "public.pem")
            subprocess.check_call(["openssl", "x509", "-inform", "DER", "-in", stack.cert,
                                   "-pubkey", "-noout", "-out", public])
            verified = subprocess.run(["openssl", "dgst", "-sha256", "-verify", public,
                                       "-signature", signature, message],
                                      capture_output=True, text=True)
            self.check(verified.returncode == 0, "openssl: " + verified.stdout + verified.stderr)
            host.call("finalize")
            return "logged in, signature verified with the card's certificate"
        finally:
            host.close()
            stack.close()

    def pcscd_restart(self, kind):
        """pcscd killed under a waiter and started again with the card back in: the waiter is
        answered, and after C_Finalize and C_Initialize the host finds the token again (OpenSC's
        module keeps its context with the pcscd that is gone until it is finalised). What the
        waiter is answered is OpenSC's, and depends on what its wait saw first (the reader gone,
        or pcscd): it is shown, not compared."""
        stack = Stack(self.work)
        stack.start_pcscd()
        stack.insert(0)
        host = self.host(stack, kind)
        try:
            self.check(host.call("init")["rv"] == CKR_OK, "C_Initialize")
            self.check(host.call("token %d" % SLOT_A)["rv"] == CKR_OK, "the token before")
            mark = host.start_waiters(1)
            stack.stop_pcscd(kill=True)
            _, answer = host.lines.wait(lambda x: "told" in x or "ended" in x,
                                        "the waiter's answer after pcscd's end", since=mark)
            stack.start_pcscd()
            stack.insert(0)
            before = host.call("slots present buffer")
            self.check(host.call("finalize")["rv"] == CKR_OK, "C_Finalize")
            self.check(host.call("init")["rv"] == CKR_OK, "C_Initialize again")
            listed = host.call("slots present buffer")
            self.check(listed["rv"] == CKR_OK and listed["slots"][:1] == [SLOT_A],
                       "the token was not found again: %r" % listed)
            token = host.call("token %d" % SLOT_A)
            self.check(token["rv"] == CKR_OK, "the token's information: %r" % token)
            host.call("finalize")
            return "the waiter answered 0x%x; before C_Initialize %d tokens, after it %r" % (
                answer["rv"], before["count"], token["label"])
        finally:
            host.close()
            stack.close()

    def card_removed_in_call(self, kind):
        stack = Stack(self.work)
        stack.start_pcscd()
        card = stack.insert(0, "--hold-sign")
        host = self.host(stack, kind)
        try:
            self.check(host.call("init")["rv"] == CKR_OK, "C_Initialize")
            mark = host.send("sign_in_call " + PIN)
            card.lines.wait(lambda line: line == "holding", "the card holding the signature")
            stack.remove(0)
            done = host.answer("sign_in_call", mark)
            self.check("error" not in done and done["rv"] != CKR_OK,
                       "the signature's answer with the card gone: %r" % done)
            self.results.setdefault("removed", {})[kind] = done["rv"]
            if kind == "kcwrap" and "direct" in self.results["removed"]:
                self.check(done["rv"] == self.results["removed"]["direct"],
                           "C_Sign answered 0x%x, directly 0x%x" % (
                               done["rv"], self.results["removed"]["direct"]))
            closed = host.call("close_all")
            final = host.call("finalize")
            self.check(final["rv"] == CKR_OK, "C_Finalize after the removal: %r" % final)
            return "C_Sign 0x%x; C_CloseAllSessions %s" % (
                done["rv"], ", ".join("0x%x" % rv for rv in closed["rv"]))
        finally:
            host.close()
            stack.close()

    ALL = ["waiters_1", "waiters_16", "poller", "late_pcscd_count", "late_pcscd_buffer",
           "reload_under_waiters", "contexts_after_reloads", "finalize_with_waiters",
           "login_and_signature", "pcscd_restart", "card_removed_in_call"]

    def run(self, names):
        self.results = {}
        rows, failed = [], []
        for name in names:
            # Directly first: the scenes that compare need the reference.
            for kind in ("direct", "kcwrap"):
                started = time.monotonic()
                print("== %s, %s" % (name, kind), flush=True)
                try:
                    outcome = getattr(self, name)(kind)
                except Failure as error:
                    outcome = "FAILED: %s" % error
                    failed.append("%s (%s)" % (name, kind))
                print("   %s (%.1f s)" % (outcome, time.monotonic() - started), flush=True)
                rows.append((name, kind, outcome))
        print("\n== scenes")
        for name, kind, outcome in rows:
            print("%-24s %-7s %s" % (name, kind, outcome))
        if failed:
            print("FAILED: " + ", ".join(failed))
            return 1
        print("passed")
        return 0


def main():
    work, wrapper, opensc = sys.argv[1:4]
    names = sys.argv[4:] or Scenes.ALL
    return Scenes(work, wrapper, opensc).run(names)


if __name__ == "__main__":
    sys.exit(main())
