"""File transfers of the real cwmpd: the ACS's Download and Upload against files that Apache httpd serves
(apache_front.ApacheFiles), and what the agent reports of each in a later session (TransferComplete).

Each row of a table runs a device of its own (a fresh state and agent) against its test's file server."""

import datetime
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

from apache_front import ApacheFiles
from cwmp_env import SOURCE
from test_sessions import MS, SessionCase

sys.path.insert(0, os.path.join(SOURCE, "tools"))
from acs import ScriptedAcs  # noqa: E402

SOFTWARE = "InternetGatewayDevice.DeviceInfo.SoftwareVersion"
DOMAIN = "InternetGatewayDevice.LANDevice.1.LANHostConfigManagement.DomainName"
FIRMWARE, CONFIG_DOWN = "1 Firmware Upgrade Image", "3 Vendor Configuration File"
CONFIG_UP, LOG_UP = "1 Vendor Configuration File", "2 Vendor Log File"
UNKNOWN_TIME = "0001-01-01T00:00:00Z"
USER, PASSWORD = "fw", "s3cret"
NEW_VERSION = "9.8.7-test"
TRANSFER_TIMEOUT = 20.0


def make_certs():
    certs = tempfile.mkdtemp(prefix="cwmp-certs-")
    subprocess.run([os.path.join(SOURCE, "tools", "make-test-certs"), certs], check=True)
    return certs


def parse_time(text):
    """A dateTime of a message as seconds since the epoch (UTC when it names no zone)."""
    when = datetime.datetime.fromisoformat(text)
    if when.tzinfo is None:
        when = when.replace(tzinfo=datetime.timezone.utc)
    return when.timestamp()


class Outcome:
    """One transfer as the ACS saw it: the answers of the first session, the TransferComplete that came
    later and the Inform of the session that carried it."""

    def __init__(self, answers, transfer, inform):
        self.answers, self.transfer, self.inform = answers, transfer, inform

    @property
    def events(self):
        return sorted(self.inform.events)

    def param(self, name):
        return next((v for n, v, _ in self.inform.params if n == name), None)


class TransferCase(SessionCase):
    @classmethod
    def setUpClass(cls):
        cls.certs = make_certs()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.certs, ignore_errors=True)

    def setUp(self):
        super().setUp()
        self.env["CWMP_CERT_DIR"] = self.certs
        self.files = ApacheFiles(users={USER: PASSWORD}, https=True, certs_dir=self.certs)
        self.addCleanup(self.files.stop)
        self.files.start()
        self.started = time.time()
        self.devices = 0

    def new_device(self):
        """A device of its own for the next row: a fresh state, the agent before it stopped."""
        if getattr(self, "agent", None) and self.agent.poll() is None:
            self.agent.kill()
            self.agent.wait()
        self.devices += 1
        base = os.path.join(self.dir, f"device-{self.devices}")
        self.env.update(CWMP_STATE_DIR=os.path.join(base, "state"), CWMP_RUN_DIR=os.path.join(base, "run"))
        self.state = self.env["CWMP_STATE_DIR"]

    def image(self, version=NEW_VERSION, payload=b"\x7fELF firmware payload\x00\xff" * 50):
        """A firmware image of this host (cwmpctl mkfw)."""
        payload_file, out = os.path.join(self.dir, "payload"), os.path.join(self.dir, "image")
        with open(payload_file, "wb") as f:
            f.write(payload)
        self.ctl("mkfw", version, payload_file, out)
        return self.read(out, "rb")

    def transfer(self, requests, answers=(1,), prepare=None):
        """A new device whose first session brings requests (Download and Upload entries of the ACS's
        script); answers are what each must get, a Status (0, 1) or a fault code. prepare runs on the
        device's store before the agent starts. Waits for the TransferComplete of a later session."""
        self.new_device()
        self.acs = acs = ScriptedAcs([{"requests": list(requests)}, {}])
        acs.start()
        self.addCleanup(acs.stop)
        self.ctl("set", MS + "URL", acs.url)
        if prepare:
            prepare()
        self.agent = self.start_agent()
        acs.wait_sessions(1)
        got = [m for m in acs.messages(session=0) if m.kind not in ("Inform", "Empty")]
        self.assertEqual([m.fault_code if m.kind == "Fault" else int(m.args.get("Status", -1)) for m in got],
                         list(answers), "the answers to the requests" + self.explain())
        complete = acs.wait_messages("TransferComplete", timeout=TRANSFER_TIMEOUT)[0]
        log = "\n".join(self.wait_for_log(self.agent, "httpDownloadThread is end"))
        self.assertNotIn(PASSWORD, log, "a password in the agent's log")
        self.assertEqual(complete.exchange.session, 1, "reported in the first session after" + self.explain())
        inform, = acs.messages("Inform", session=1)
        return Outcome(got, complete.transfer, inform)

    def assert_reported(self, outcome, method, key, fault, reboots):
        """The TransferComplete and its session's Inform tell what happened to the transfer of key."""
        why = self.explain()
        t = outcome.transfer
        self.assertEqual((t["command_key"], t["fault_code"]), (key, fault), why)
        self.assertIn(("7 TRANSFER COMPLETE", ""), outcome.events, why)
        self.assertIn((f"M {method}", key), outcome.events, why)
        self.assertEqual(("1 BOOT", "") in outcome.events, reboots, "a reboot after the transfer" + why)
        times = (t["start_time"], t["complete_time"])
        if fault:
            self.assertEqual(times, (UNKNOWN_TIME, UNKNOWN_TIME), why)
        else:
            start, complete = map(parse_time, times)
            self.assertLessEqual(self.started - 1, start, why)
            self.assertLessEqual(start, complete, why)
            self.assertLessEqual(complete, time.time() + 1, why)
        self.check_schema()

    def gets(self, path):
        return [(r["user"], r["status"]) for r in self.files.access_log() if r["method"] == "GET" and r["path"] == path]

    def download(self, url, key, file_type=FIRMWARE, **more):
        return {"method": "Download", "key": key, "file_type": file_type, "url": url, **more}

    def credentials(self, password=PASSWORD):
        return {"username": USER, "password": password}


class Downloads(TransferCase):
    def test_firmware_images(self):
        image = self.image()
        corrupt = bytearray(image)
        corrupt[-3] ^= 0x20   # the checksum no longer matches
        files = self.files
        files.put("protected/fw.img", image)
        files.put("fw.img", image)
        files.put("protected/corrupt.img", bytes(corrupt))
        old = self.get(SOFTWARE)
        sized = {**self.credentials(), "file_size": len(image)}
        # name, requests, answers, key of the transfer done, fault, version after it
        rows = [
            ("Digest over http", [self.download(files.url_of("protected/fw.img"), "fw-http", **sized)], [1],
             "fw-http", 0, NEW_VERSION),
            ("Digest over https, the test CA trusted",
             [self.download(files.url_of("protected/fw.img", https=True), "fw-https", **sized)], [1],
             "fw-https", 0, NEW_VERSION),
            ("a 302 of the server followed", [self.download(files.url_of("moved/fw.img"), "fw-moved")], [1],
             "fw-moved", 0, NEW_VERSION),
            ("ftp refused; HTTP in capitals and FileSize 0 taken; a second Download in the session refused",
             [self.download("ftp://127.0.0.1/fw.img", "fw-ftp"),
              self.download(files.url_of("fw.img").replace("http://", "HTTP://"), "fw-caps", file_size=0),
              self.download(files.url_of("second.img"), "fw-second")], [9013, 1, 9001], "fw-caps", 0, NEW_VERSION),
            # The store refuses what came whole: reported, and the device still reboots.
            ("a corrupt image", [self.download(files.url_of("protected/corrupt.img"), "fw-bad", **self.credentials())],
             [1], "fw-bad", 9010, old),
        ]
        for name, requests, answers, key, fault, version in rows:
            with self.subTest(name):
                outcome = self.transfer(requests, answers)
                self.assert_reported(outcome, "Download", key, fault, reboots=True)
                self.assertEqual(outcome.param(SOFTWARE), version, self.explain())
                self.assertEqual(self.get(SOFTWARE), version)
        log = files.access_log()
        served = [(r["scheme"], r["path"], r["user"], r["bytes"]) for r in log if r["status"] == 200]
        self.assertIn(("http", "/protected/fw.img", USER, len(image)), served, files.logs())
        self.assertIn(("https", "/protected/fw.img", USER, len(image)), served, files.logs())
        self.assertEqual(self.gets("/moved/fw.img"), [(None, 302)], files.logs())
        self.assertEqual(self.gets("/second.img"), [], "the refused Download was not fetched")

    def test_configuration_files(self):
        applied = self.files.url_of("protected/applied.cfg")
        refused = self.files.url_of("protected/refused.cfg")
        older = self.files.url_of("protected/older.cfg")
        removed = "value InternetGatewayDevice.X_RemovedByAnUpgrade.Setting 1"

        def backup_with(value, extra=""):
            """The configuration with DomainName value, as cwmpctl backup writes it (extra lines before
            its end); the store goes back to its own value."""
            before = self.get(DOMAIN)
            self.ctl("set", DOMAIN, value)
            path = os.path.join(self.dir, "backup.cfg")
            self.ctl("backup", path)
            self.ctl("set", DOMAIN, before)
            text = self.read(path)
            self.assertTrue(text.endswith("end\n"), text)
            return text[:-len("end\n")] + extra + "end\n"

        def applied_file():
            self.files.put("protected/applied.cfg", backup_with("from-file.example"))

        def refused_file():
            # A damaged line (a value that does not fit its type); a path the model lacks is only kept aside.
            text = backup_with("refused.example",
                               "value InternetGatewayDevice.ManagementServer.PeriodicInformInterval ten\n")
            self.files.put("protected/refused.cfg", text)
            path = os.path.join(self.dir, "refused.cfg")
            with open(path, "w") as f:
                f.write(text)
            self.assertNotEqual(self.ctl("restore", path, check=False)[0], 0, "a file the store refuses")

        def older_model_file():
            self.files.put("protected/older.cfg", backup_with("older.example", removed + "\n"))

        rows = [("applied", applied, applied_file, "cfg-ok", 0, "from-file.example"),
                ("refused by the store: still a reboot", refused, refused_file, "cfg-bad", 9010, "lan"),
                ("an older model's: applied, its unknown line kept aside", older, older_model_file, "cfg-old", 0,
                 "older.example")]
        for name, url, prepare, key, fault, domain in rows:
            with self.subTest(name):
                outcome = self.transfer([self.download(url, key, CONFIG_DOWN, **self.credentials())], prepare=prepare)
                self.assert_reported(outcome, "Download", key, fault, reboots=True)
                self.assertEqual(self.get(DOMAIN), domain)
        self.assertIn("\n" + removed + "\n", self.read(os.path.join(self.state, "state.orphans")))

    def test_failed_downloads_do_not_reboot(self):
        self.files.put("protected/fw.img", self.image())
        self.files.put("fw.img", self.image())
        rows = [
            ("a file longer than its FileSize", self.download(self.files.url_of("fw.img"), "long", file_size=10), 9010),
            ("no such file", self.download(self.files.url_of("missing.img"), "gone"), 9010),
            ("a wrong password",
             self.download(self.files.url_of("protected/fw.img"), "denied", **self.credentials("wrong")), 9012),
            ("a host that does not resolve", self.download("http://no-such-host.invalid/fw.img", "nowhere"), 9002),
        ]
        for name, request, fault in rows:
            with self.subTest(name):
                outcome = self.transfer([request])
                self.assert_reported(outcome, "Download", request["key"], fault, reboots=False)
        self.assertEqual(self.gets("/missing.img"), [(None, 404)] * 2, "tried twice" + self.files.logs())
        refused = self.gets("/protected/fw.img")
        self.assertTrue(refused and all(status == 401 for _, status in refused), self.files.logs())
        self.assertIn((USER, 401), refused, "the wrong password was sent" + self.files.logs())

    def test_delay_seconds(self):
        self.files.put("fw.img", self.image())
        outcome = self.transfer([self.download(self.files.url_of("fw.img"), "later", delay_seconds=2)])
        self.assert_reported(outcome, "Download", "later", 0, reboots=True)
        t = outcome.transfer
        self.assertGreaterEqual(parse_time(t["complete_time"]) - parse_time(t["start_time"]), 2, self.explain())
        # The file was fetched two seconds after the Download was answered, not sooner.
        answered = outcome.answers[0].exchange.wall
        fetched = [r["time"] for r in self.files.access_log() if r["path"] == "/fw.img"]
        self.assertTrue(fetched, self.files.logs())
        self.assertGreaterEqual(fetched[0] - answered, 2 - 0.25, self.files.logs())
        self.assertEqual(outcome.param(SOFTWARE), NEW_VERSION, self.explain())


class Uploads(TransferCase):
    def test_configuration_and_log_uploads(self):
        files = self.files
        rows = [
            ("the configuration, PUT with Digest", "protected/uploads/config.txt", CONFIG_UP, self.credentials()),
            ("the vendor log", "uploads/log.txt", LOG_UP, {}),
        ]
        for name, target, file_type, credentials in rows:
            with self.subTest(name):
                key = f"up-{file_type.split()[0]}"
                request = {"method": "Upload", "key": key, "file_type": file_type, "url": files.url_of(target),
                           **credentials}
                outcome = self.transfer([request])
                self.assert_reported(outcome, "Upload", key, 0, reboots=False)
                uploaded = files.read(target)
                self.assertIsNotNone(uploaded, files.logs())
                if file_type == CONFIG_UP:
                    path = os.path.join(self.dir, "expected.cfg")
                    self.ctl("backup", path)
                    self.assertEqual(uploaded.decode(), self.read(path))
                else:
                    self.assertIn("agent started", uploaded.decode(errors="replace"))
        puts = [(r["path"], r["user"], r["status"]) for r in files.access_log() if r["method"] == "PUT"]
        self.assertIn(("/protected/uploads/config.txt", USER, 201), puts, files.logs())
        self.assertIn(("/uploads/log.txt", None, 201), puts, files.logs())


class FileServer(unittest.TestCase):
    """The file server itself, with Python's own HTTP client: what the agent's tests rely on."""

    def test_get_put_digest_https_and_redirects(self):
        certs = make_certs()
        self.addCleanup(shutil.rmtree, certs, True)
        with ApacheFiles(users={USER: PASSWORD}, https=True, certs_dir=certs) as files:
            files.put("protected/fw.img", b"image")
            files.put("open.txt", "open")
            passwords = urllib.request.HTTPPasswordMgrWithDefaultRealm()
            passwords.add_password(None, [files.url, files.https_url], USER, PASSWORD)
            tls = ssl.create_default_context(cafile=os.path.join(certs, "ca.crt"))
            client = urllib.request.build_opener(urllib.request.HTTPDigestAuthHandler(passwords),
                                                 urllib.request.HTTPSHandler(context=tls))
            plain = urllib.request.build_opener(urllib.request.HTTPSHandler(context=tls))

            def call(opener, method, url, body=None):
                try:
                    with opener.open(urllib.request.Request(url, body, method=method), timeout=5) as r:
                        return r.status, r.read()
                except urllib.error.HTTPError as e:
                    return e.code, None

            rows = [
                ("a file", plain, "GET", files.url_of("open.txt"), None, (200, b"open")),
                ("a missing file", plain, "GET", files.url_of("nothing"), None, (404, None)),
                ("protected, no credentials", plain, "GET", files.url_of("protected/fw.img"), None, (401, None)),
                ("protected, Digest", client, "GET", files.url_of("protected/fw.img"), None, (200, b"image")),
                ("protected over https", client, "GET", files.url_of("protected/fw.img", True), None,
                 (200, b"image")),
                ("moved: 302 followed", client, "GET", files.url_of("moved/protected/fw.img"), None, (200, b"image")),
                ("PUT an upload", plain, "PUT", files.url_of("uploads/a.txt"), b"one", (201, None)),
                ("PUT it again", plain, "PUT", files.url_of("uploads/a.txt"), b"two", (204, None)),
                ("PUT outside the uploads", plain, "PUT", files.url_of("a.txt"), b"x", (405, None)),
                ("PUT protected, no credentials", plain, "PUT", files.url_of("protected/uploads/b"), b"x", (401, None)),
                ("PUT protected, Digest", client, "PUT", files.url_of("protected/uploads/b"), b"secret", (201, None)),
            ]
            for name, opener, method, url, body, (status, data) in rows:
                with self.subTest(name):
                    got_status, got = call(opener, method, url, body)
                    self.assertEqual(got_status, status, files.logs())
                    if data is not None:
                        self.assertEqual(got, data)
            self.assertEqual((files.read("uploads/a.txt"), files.read("protected/uploads/b"), files.read("a.txt")),
                             (b"two", b"secret", None))
            with self.assertRaises(urllib.error.URLError) as refused:   # a client without the test CA
                urllib.request.urlopen(files.url_of("open.txt", https=True), timeout=5)
            self.assertIsInstance(refused.exception.reason, ssl.SSLCertVerificationError)
            log = files.access_log(len(rows) + 5)   # and the 401s and the 302 on the way
            moved = [(r["path"], r["status"]) for r in log if "fw.img" in r["path"] and r["scheme"] == "http"]
            self.assertIn(("/moved/protected/fw.img", 302), moved)
            self.assertEqual({r["scheme"] for r in log if r["path"] == "/protected/fw.img"}, {"http", "https"})

    def test_basic_in_place_of_digest(self):
        with ApacheFiles(users={USER: PASSWORD}, digest=False) as files:
            url = files.put("protected/f", b"f")
            passwords = urllib.request.HTTPPasswordMgrWithDefaultRealm()
            passwords.add_password(None, files.url, USER, PASSWORD)
            with urllib.request.build_opener(urllib.request.HTTPBasicAuthHandler(passwords)).open(url) as r:
                self.assertEqual(r.read(), b"f")
            # Apache logs a request after answering it: the 401's line may come after the 200's.
            answered = [r for r in files.access_log(2) if r["status"] == 200]
            self.assertEqual(len(answered), 1, files.logs())
            self.assertTrue((answered[0]["authorization"] or "").startswith("Basic "), answered)


if __name__ == "__main__":
    unittest.main()
