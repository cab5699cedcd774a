"""Test helper: Apache httpd in front of the scripted ACS, checking Digest credentials itself.

    from apache_front import ApacheFront
    with ScriptedAcs(script) as acs, ApacheFront(acs.url, {"cpe": "secret"}) as front:
        ...                                  # point the agent at front.url
        front.access_log(n)                  # [{"port", "user", "method", "path", "status",
                                             #   "authorization"}, ...], once there are n

Apache (Debian's apache2) runs in the foreground as our child with its own ServerRoot, configuration,
logs and run files in a temporary folder, listening on a free port of 127.0.0.1. mod_auth_digest checks
the credentials on the ACS's path against an htdigest file written here (its own nonces; with the
nonce-count check on it also sends and wants back an opaque); mod_proxy passes what it lets through to the
ACS. stop() ends Apache and removes the folder.
"""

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


class ApacheFront:
    """Apache httpd between the CPE and backend_url. users maps user names to passwords."""

    def __init__(self, backend_url, users, realm="acs", path=None, nc_check=True):
        self.backend = urllib.parse.urlsplit(backend_url)
        self.users, self.realm = dict(users), realm
        self.path = path or self.backend.path or "/"
        self.nc_check = nc_check
        self.port = None
        self.dir = None
        self.process = None

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}{self.path}"

    def start(self):
        if not (os.path.isfile(APACHE) and os.access(APACHE, os.X_OK)):
            raise ApacheMissing(f"Apache httpd is not installed ({APACHE} not found): scripts/deps installs "
                                "the Debian package apache2")
        missing = [m for m in MODULE_NAMES if not os.path.exists(os.path.join(MODULES, f"mod_{m}.so"))]
        if missing:
            raise ApacheMissing(f"Apache modules missing from {MODULES}: {', '.join(missing)}")
        self.dir = tempfile.mkdtemp(prefix="cwmp-apache-")
        os.chmod(self.dir, 0o755)   # the workers read the htdigest file after giving up root
        os.mkdir(os.path.join(self.dir, "run"))
        self._write(".htdigest", "".join(
            f"{u}:{self.realm}:{hashlib.md5(f'{u}:{self.realm}:{p}'.encode()).hexdigest()}\n"
            for u, p in self.users.items()))
        self.port = _free_port()
        self._write("httpd.conf", self._config())
        self.stderr = open(os.path.join(self.dir, "stderr.log"), "wb")
        self.process = subprocess.Popen([APACHE, "-d", self.dir, "-f", os.path.join(self.dir, "httpd.conf"),
                                         "-DFOREGROUND"], stdin=subprocess.DEVNULL, stdout=self.stderr,
                                        stderr=self.stderr, env={"PATH": os.environ.get("PATH", ""), "LANG": "C"})
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            if self.process.poll() is not None:
                problem = f"Apache exited with status {self.process.returncode}"
                break
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return self
            except OSError:
                pass
            if time.monotonic() > deadline:
                problem = f"Apache did not listen on 127.0.0.1:{self.port} within {START_TIMEOUT:.0f} s"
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
        """One dict per request Apache answered: port (the client's), user, method, path, status and
        authorization (the Authorization header as received, None without one). Apache
        writes a line after it has sent the answer: this waits until at least at_least lines are there."""
        deadline = time.monotonic() + timeout
        while len(lines := self._read("access.log").splitlines()) < at_least and time.monotonic() < deadline:
            time.sleep(0.02)
        out = []
        for line in lines:
            port, user, method, path, status, authorization = line.split(" ", 5)
            out.append({"port": int(port), "user": None if user == "-" else user, "method": method,
                        "path": path, "status": int(status),
                        "authorization": None if authorization == "-" else re.sub(r"\\(.)", r"\1", authorization)})
        return out

    def logs(self):
        """Apache's error log, what it wrote on its standard error and the access log, for messages."""
        return "\n".join(f"--- {name}:\n{self._read(name)}" for name in ("stderr.log", "error.log", "access.log"))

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

    def _config(self):
        d, b = self.dir, self.backend
        backend = f"{b.scheme}://{b.hostname}:{b.port}{b.path or '/'}"
        lines = [f'ServerRoot "{d}"', f'DefaultRuntimeDir "{d}/run"', f'PidFile "{d}/run/httpd.pid"',
                 "ServerName 127.0.0.1", f"Listen 127.0.0.1:{self.port}"]
        lines += [f"LoadModule {m}_module {MODULES}/mod_{m}.so" for m in MODULE_NAMES]
        if os.geteuid() == 0:
            user, group = _run_as()
            lines += [f"User {user}", f"Group {group}"]
        lines += [
            f'ErrorLog "{d}/error.log"', "LogLevel warn auth_digest:info",
            'LogFormat "%{remote}p %u %m %U %>s %{Authorization}i" front', f'CustomLog "{d}/access.log" front',
            "StartServers 1", "ServerLimit 1", "ThreadLimit 8", "ThreadsPerChild 8", "MaxRequestWorkers 8",
            "MinSpareThreads 1", "MaxSpareThreads 8",
            "Timeout 30", "KeepAlive On", "KeepAliveTimeout 30", "AuthDigestShmemSize 65536",
            "ProxyRequests Off",
            f'<Location "{self.path}">',
            "  AuthType Digest", f'  AuthName "{self.realm}"', f'  AuthDigestDomain "{self.path}"',
            "  AuthDigestProvider file", f'  AuthUserFile "{d}/.htdigest"',
            f"  AuthDigestNcCheck {'On' if self.nc_check else 'Off'}",
            "  Require valid-user",
            f"  ProxyPass {backend}", f"  ProxyPassReverse {backend}",
            "</Location>"]
        return "\n".join(lines) + "\n"
