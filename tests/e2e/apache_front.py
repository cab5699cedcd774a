"""Test helpers: Apache httpd started by the tests, as our child, on free ports of 127.0.0.1.

In front of the scripted ACS, checking Digest credentials itself:

    from apache_front import ApacheFront
    with ScriptedAcs(script) as acs, ApacheFront(acs.url, {"cpe": "secret"}) as front:
        ...                                  # point the agent at front.url
        front.access_log(n)                  # [{"port", "user", "method", "path", "status",
                                             #   "authorization"}, ...], once there are n

mod_auth_digest checks the credentials on the ACS's path against an htdigest file written here (its own
nonces; with the nonce-count check on it also sends and wants back an opaque); mod_proxy passes what it
lets through to the ACS.

As the file server of transfers:

    from apache_front import ApacheFiles
    with ApacheFiles(users={"fw": "secret"}, https=True) as files:
        url = files.put("protected/fw.img", data)  # writes a file under files.root; its http URL
        files.url, files.https_url                 # "http://127.0.0.1:P/", "https://127.0.0.1:Q/"
        files.read("uploads/config.txt")           # a file under the root as bytes, None when missing
        files.access_log(n)                        # as above, plus "local_port", "scheme", "bytes", "time"

ApacheFiles(root=None, users=None, realm="files", digest=True, https=False, certs_dir=None) serves the
folder root (by default a folder of its own, files.root; one given must be readable by Apache's workers,
which run as www-data when the tests run as root) by GET: a missing file is 404.
- PUT (mod_dav, mod_dav_fs; the DAV lock database in the temporary folder) is taken under /uploads/ and
  /protected/uploads/ only (405 elsewhere): 201 for a new file, 204 for one replaced; the upload lands
  as a file under the root that files.read gives.
- With users (name -> password), everything under /protected/ wants credentials of realm realm, GET and
  PUT alike: Digest (mod_auth_digest: qop auth, its own nonces) or, with digest=False, Basic. Without
  users /protected/ is open.
- /moved/X answers 302 with Location http://127.0.0.1:P/X (mod_alias).
- https=True adds a TLS listener (mod_ssl) serving the same with certs_dir's server.crt and server.key,
  as tools/make-test-certs makes them ("localhost" and 127.0.0.1, by ca.crt); without certs_dir they are
  made in the temporary folder (files.certs_dir, whose ca.crt a client then trusts).

Both keep their ServerRoot, configuration, logs and run files in a temporary folder. access_log waits
until Apache has written its lines (it writes one after it has sent the answer). stop() ends Apache and
removes the temporary folder.
"""

import base64
import grp
import hashlib
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.parse

APACHE = os.environ.get("CWMP_APACHE") or shutil.which("apache2") or "/usr/sbin/apache2"
MODULES = "/usr/lib/apache2/modules"
MODULE_NAMES = ["mpm_event", "authn_core", "authn_file", "authz_core", "authz_user", "auth_digest", "proxy",
                "proxy_http"]
START_TIMEOUT = 10.0
MAKE_CERTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "make-test-certs")


class ApacheMissing(RuntimeError):
    pass


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _run_as():
    """User and group the workers switch to when Apache starts as root: one that can read our files."""
    for user in ("www-data", "nobody"):
        try:
            entry = pwd.getpwnam(user)
        except KeyError:
            continue
        return user, grp.getgrgid(entry.pw_gid).gr_name
    return None, None


def _unescape(text):
    return None if text == "-" else re.sub(r"\\(.)", r"\1", text)


class _Apache:
    """Apache httpd as our child: the configuration of a subclass (_config), its modules (modules()) and
    the fields of its access log (LOG_FIELDS, the last one the Authorization header)."""

    LOG_FIELDS = [("port", "%{remote}p"), ("user", "%u"), ("method", "%m"), ("path", "%U"), ("status", "%>s"),
                  ("authorization", "%{Authorization}i")]

    def __init__(self, users, realm):
        self.users, self.realm = dict(users or {}), realm
        self.dir = None
        self.process = None
        self.ports = []            # every port Apache listens on, the first one the plain one

    @property
    def port(self):
        return self.ports[0] if self.ports else None

    def modules(self):
        return MODULE_NAMES

    def start(self):
        if not (os.path.isfile(APACHE) and os.access(APACHE, os.X_OK)):
            raise ApacheMissing(f"Apache httpd is not installed ({APACHE} not found): scripts/deps installs "
                                "the Debian package apache2")
        missing = [m for m in self.modules() if not os.path.exists(os.path.join(MODULES, f"mod_{m}.so"))]
        if missing:
            raise ApacheMissing(f"Apache modules missing from {MODULES}: {', '.join(missing)}")
        self.dir = tempfile.mkdtemp(prefix="cwmp-apache-")
        os.chmod(self.dir, 0o755)   # the workers read the htdigest file after giving up root
        os.mkdir(os.path.join(self.dir, "run"))
        self._write(".htdigest", "".join(
            f"{u}:{self.realm}:{hashlib.md5(f'{u}:{self.realm}:{p}'.encode()).hexdigest()}\n"
            for u, p in self.users.items()))
        try:
            self._prepare()
        except Exception:
            self.stop()
            raise
        self._write("httpd.conf", self._config())
        self.stderr = open(os.path.join(self.dir, "stderr.log"), "wb")
        self.process = subprocess.Popen([APACHE, "-d", self.dir, "-f", os.path.join(self.dir, "httpd.conf"),
                                         "-DFOREGROUND"], stdin=subprocess.DEVNULL, stdout=self.stderr,
                                        stderr=self.stderr, env={"PATH": os.environ.get("PATH", ""), "LANG": "C"})
        deadline = time.monotonic() + START_TIMEOUT
        waiting = list(self.ports)
        while True:
            if self.process.poll() is not None:
                problem = f"Apache exited with status {self.process.returncode}"
                break
            try:
                socket.create_connection(("127.0.0.1", waiting[0]), timeout=1).close()
                waiting.pop(0)
                if not waiting:
                    return self
                continue
            except OSError:
                pass
            if time.monotonic() > deadline:
                problem = f"Apache did not listen on 127.0.0.1:{waiting[0]} within {START_TIMEOUT:.0f} s"
                break
            time.sleep(0.05)
        logs = self.logs()
        self.stop()
        raise RuntimeError(f"{problem}:\n{logs}")

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)   # the parent stops its workers and exits
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.process:
            self.stderr.close()
        self.process = None
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def access_log(self, at_least=0, timeout=5.0):
        """One dict per request Apache answered, by LOG_FIELDS (numbers as int, "-" as None). Apache
        writes a line after it has sent the answer: this waits until at least at_least lines are there."""
        deadline = time.monotonic() + timeout
        while len(lines := self._read("access.log").splitlines()) < at_least and time.monotonic() < deadline:
            time.sleep(0.02)
        names = [name for name, _ in self.LOG_FIELDS]
        out = []
        for line in lines:
            record = {}
            for name, value in zip(names, line.split(" ", len(names) - 1)):
                if name == "authorization":
                    record[name] = _unescape(value)
                elif name == "time":
                    record[name] = int(value) / 1000.0
                elif name in ("port", "local_port", "status", "bytes"):
                    record[name] = int(value)
                else:
                    record[name] = None if value == "-" else value
            out.append(self._more(record))
        return out

    def logs(self):
        """Apache's error log, what it wrote on its standard error and the access log, for messages."""
        return "\n".join(f"--- {name}:\n{self._read(name)}" for name in ("stderr.log", "error.log", "access.log"))

    def _more(self, record):
        return record

    def _prepare(self):
        """Makes the files and picks the ports of a subclass before its configuration is written."""

    def _write(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o644)

    def _read(self, name):
        try:
            with open(os.path.join(self.dir, name), errors="replace") as f:
                return f.read()
        except (OSError, TypeError):
            return ""

    def _head(self):
        """The lines every configuration starts with: files, modules, user, logs, workers."""
        d = self.dir
        lines = [f'ServerRoot "{d}"', f'DefaultRuntimeDir "{d}/run"', f'PidFile "{d}/run/httpd.pid"',
                 "ServerName 127.0.0.1"]
        lines += [f"Listen 127.0.0.1:{port}" for port in self.ports]
        lines += [f"LoadModule {m}_module {MODULES}/mod_{m}.so" for m in self.modules()]
        if os.geteuid() == 0:
            user, group = _run_as()
            lines += [f"User {user}", f"Group {group}"]
        log_format = " ".join(form for _, form in self.LOG_FIELDS)
        digest = "auth_digest" in self.modules()
        lines += [
            f'ErrorLog "{d}/error.log"', "LogLevel warn" + (" auth_digest:info" if digest else ""),
            f'LogFormat "{log_format}" front', f'CustomLog "{d}/access.log" front',
            "StartServers 1", "ServerLimit 1", "ThreadLimit 8", "ThreadsPerChild 8", "MaxRequestWorkers 8",
            "MinSpareThreads 1", "MaxSpareThreads 8",
            "Timeout 30", "KeepAlive On", "KeepAliveTimeout 30"]
        if digest:
            lines.append("AuthDigestShmemSize 65536")
        return lines

    def _auth(self, domain, digest=True):
        """The lines that ask for credentials of self.users under domain."""
        if not digest:
            return ["  AuthType Basic", f'  AuthName "{self.realm}"', "  AuthBasicProvider file",
                    f'  AuthUserFile "{self.dir}/.htpasswd"', "  Require valid-user"]
        return ["  AuthType Digest", f'  AuthName "{self.realm}"', f'  AuthDigestDomain "{domain}"',
                "  AuthDigestProvider file", f'  AuthUserFile "{self.dir}/.htdigest"', "  Require valid-user"]


class ApacheFront(_Apache):
    """Apache httpd between the CPE and backend_url. users maps user names to passwords."""

    def __init__(self, backend_url, users, realm="acs", path=None, nc_check=True):
        super().__init__(users, realm)
        self.backend = urllib.parse.urlsplit(backend_url)
        self.path = path or self.backend.path or "/"
        self.nc_check = nc_check

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}{self.path}"

    def _prepare(self):
        self.ports = [_free_port()]

    def _config(self):
        b = self.backend
        backend = f"{b.scheme}://{b.hostname}:{b.port}{b.path or '/'}"
        lines = self._head() + [
            "ProxyRequests Off",
            f'<Location "{self.path}">', *self._auth(self.path),
            f"  AuthDigestNcCheck {'On' if self.nc_check else 'Off'}",
            f"  ProxyPass {backend}", f"  ProxyPassReverse {backend}",
            "</Location>"]
        return "\n".join(lines) + "\n"


class ApacheFiles(_Apache):
    """Apache httpd serving files for transfers (see the module's notes)."""

    LOG_FIELDS = [("port", "%{remote}p"), ("local_port", "%{local}p"), ("user", "%u"), ("method", "%m"),
                  ("path", "%U"), ("status", "%>s"), ("bytes", "%B"), ("time", "%{msec}t"),
                  ("authorization", "%{Authorization}i")]
    UPLOADS = ("uploads", "protected/uploads")

    def __init__(self, root=None, users=None, realm="files", digest=True, https=False, certs_dir=None):
        super().__init__(users, realm)
        self.given_root = root
        self.root = root
        self.digest, self.https = digest, https
        self.certs_dir = certs_dir

    def modules(self):
        names = ["mpm_event", "authn_core", "authn_file", "authz_core", "authz_user", "alias", "dav", "dav_fs"]
        names.append("auth_digest" if self.digest else "auth_basic")
        return names + (["socache_shmcb", "ssl"] if self.https else [])

    @property
    def https_port(self):
        return self.ports[1] if self.https and len(self.ports) > 1 else None

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}/"

    @property
    def https_url(self):
        return f"https://127.0.0.1:{self.https_port}/" if self.https_port else None

    def url_of(self, name, https=False):
        """The URL of a file under the root (name relative to it, as "protected/fw.img")."""
        return (self.https_url if https else self.url) + urllib.parse.quote(name.lstrip("/"))

    def put(self, name, data):
        """Writes a file under the root (folders made as needed, all readable); returns its http URL."""
        path = os.path.join(self.root, name.lstrip("/"))
        os.makedirs(os.path.dirname(path), mode=0o755, exist_ok=True)
        with open(path, "wb") as f:
            f.write(data.encode() if isinstance(data, str) else data)
        os.chmod(path, 0o644)
        return self.url_of(name)

    def read(self, name):
        """A file under the root as bytes (an upload: "uploads/NAME"), None when there is none."""
        try:
            with open(os.path.join(self.root, name.lstrip("/")), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def _more(self, record):
        record["scheme"] = "https" if record.get("local_port") == self.https_port else "http"
        return record

    def _prepare(self):
        if self.given_root is None:
            self.root = os.path.join(self.dir, "files")
            os.mkdir(self.root)
            os.chmod(self.root, 0o755)
        self.root = os.path.abspath(self.root)
        worker = None
        if os.geteuid() == 0:
            user, group = _run_as()
            worker = (pwd.getpwnam(user).pw_uid, grp.getgrnam(group).gr_gid)
        # The workers write the uploads and the DAV lock database.
        for folder in [os.path.join(self.root, u) for u in self.UPLOADS] + [os.path.join(self.dir, "dav")]:
            os.makedirs(folder, exist_ok=True)
            os.chmod(folder, 0o755)
            if worker:
                os.chown(folder, *worker)
        os.chmod(os.path.join(self.root, "protected"), 0o755)
        self._write(".htpasswd", "".join(f"{u}:{{SHA}}{_sha_b64(p)}\n" for u, p in self.users.items()))
        if self.https:
            if self.certs_dir is None:
                self.certs_dir = os.path.join(self.dir, "certs")
                subprocess.run([MAKE_CERTS, self.certs_dir], check=True)
        self.ports = [_free_port()]
        while self.https and len(self.ports) < 2:
            self.ports = self.ports[:1] + [p for p in [_free_port()] if p != self.ports[0]]

    def _config(self):
        root = self.root
        lines = self._head() + [
            f'DocumentRoot "{root}"',
            "<Directory />", "  Require all denied", "  AllowOverride None", "</Directory>",
            f'<Directory "{root}">', "  Require all granted", "  Options None", "</Directory>",
            f'DavLockDB "{self.dir}/dav/lockdb"',
            '<LocationMatch "^/(protected/)?uploads/">', "  Dav On", "</LocationMatch>",
            f"Redirect 302 /moved/ {self.url}"]
        if self.users:
            lines += ['<Location "/protected/">', *self._auth("/protected/", self.digest), "</Location>"]
        if self.https:
            c = self.certs_dir
            lines += [f'SSLSessionCache "shmcb:{self.dir}/run/ssl_cache(65536)"',
                      f"<VirtualHost 127.0.0.1:{self.https_port}>", "  SSLEngine on",
                      f'  SSLCertificateFile "{c}/server.crt"', f'  SSLCertificateKeyFile "{c}/server.key"',
                      "</VirtualHost>"]
        return "\n".join(lines) + "\n"


def _sha_b64(password):
    return base64.b64encode(hashlib.sha1(password.encode()).digest()).decode()
