"""The agent as installed: `cmake --install` of this test run's build, staged under DESTDIR as a router's
build system does (built for /usr, installed to a staging folder), and run from there."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from cwmp_env import BIN, SOURCE, CwmpTestCase

sys.path.insert(0, os.path.join(SOURCE, "tools"))
from acs import ScriptedAcs  # noqa: E402

BUILD = os.environ.get("CWMP_BUILD_DIR") or os.path.dirname(os.path.abspath(BIN))
PREFIX = "/usr"
MS = "InternetGatewayDevice.ManagementServer."
PROVISIONING = "InternetGatewayDevice.DeviceInfo.ProvisioningCode"

INSTALLED = [
    "sbin/cwmpd",
    "sbin/cwmpctl",
    "share/cwmp/igd.model",
    "lib/systemd/system/cwmpd.service",
    "share/man/man8/cwmpd.8",
    "share/man/man8/cwmpctl.8",
]
MAN_SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "ENVIRONMENT", "FILES", "EXIT STATUS", "EXAMPLES",
                "SEE ALSO"]
CWMPCTL_VERBS = ["get", "set", "add", "del", "notify", "factory-reset", "backup", "restore", "mkfw", "status"]
ENVIRONMENT = ["CWMP_STATE_DIR", "CWMP_RUN_DIR", "CWMP_MODEL", "CWMP_CERT_DIR", "CWMP_TICK_MS"]


def configured_prefix():
    with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
        return re.search(r"^CMAKE_INSTALL_PREFIX:PATH=(.*)$", f.read(), re.M).group(1)


def unit_settings(text):
    """(section, key) -> list of values, as systemd reads a unit (comments and blank lines skipped)."""
    settings, section = {}, None
    for line in text.splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("["):
            section = line.strip("[]")
            continue
        key, _, value = line.partition("=")
        settings.setdefault((section, key), []).append(value)
    return settings


class Installed(CwmpTestCase):
    @classmethod
    def setUpClass(cls):
        cls.stage = tempfile.mkdtemp(prefix="cwmp-stage-")
        p = subprocess.run(["cmake", "--install", BUILD, "--prefix", PREFIX], env=dict(os.environ, DESTDIR=cls.stage),
                           capture_output=True, text=True, timeout=120)
        if p.returncode != 0:
            shutil.rmtree(cls.stage, ignore_errors=True)
            raise AssertionError(f"cmake --install failed:\n{p.stdout}{p.stderr}")
        cls.root = cls.stage + PREFIX

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.stage, ignore_errors=True)

    def setUp(self):
        super().setUp()
        # Nothing points at a model: the programs find their own. They run from a folder of their own, where
        # no relative data/ of the source tree is within reach.
        del self.env["CWMP_MODEL"]
        self.cwd = os.path.join(self.dir, "elsewhere")
        os.makedirs(self.cwd)

    def run_installed(self, program, *args, sbin=None):
        return subprocess.run([os.path.join(sbin or self.root + "/sbin", program), *args], env=self.env,
                              cwd=self.cwd, capture_output=True, text=True, timeout=30)

    def start_installed_agent(self, sbin=None):
        agent = subprocess.Popen([os.path.join(sbin or self.root + "/sbin", "cwmpd"), "-f"], env=self.env,
                                 cwd=self.cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.agents.append(agent)
        return agent

    @staticmethod
    def write(path, text):
        with open(path, "w") as f:
            f.write(text)

    def read_installed(self, path):
        return self.read(os.path.join(self.root, path))

    def test_every_file_is_installed_under_the_prefix(self):
        for path in INSTALLED:
            with self.subTest(path):
                self.assertTrue(os.path.isfile(os.path.join(self.root, path)), f"{path} not installed")
        for program in ("cwmpd", "cwmpctl"):
            self.assertTrue(os.access(os.path.join(self.root, "sbin", program), os.X_OK), program)
        # The build tree keeps both programs in bin/.
        for program in ("cwmpd", "cwmpctl"):
            self.assertTrue(os.path.isfile(os.path.join(BUILD, "bin", program)), program)

    def test_the_unit_runs_the_installed_agent_with_its_directories(self):
        unit = unit_settings(self.read_installed("lib/systemd/system/cwmpd.service"))
        # The paths of the running system, never the staging folder's.
        expected = [
            (("Service", "ExecStart"), [PREFIX + "/sbin/cwmpd -f"]),
            (("Service", "Restart"), ["on-failure"]),
            (("Service", "StateDirectory"), ["cwmp"]),
            (("Service", "RuntimeDirectory"), ["cwmp"]),
            (("Service", "Environment"), ["CWMP_STATE_DIR=%S/cwmp CWMP_RUN_DIR=%t/cwmp"]),
            (("Unit", "After"), ["network-online.target"]),
            (("Unit", "Wants"), ["network-online.target"]),
        ]
        for key, values in expected:
            with self.subTest(key):
                self.assertEqual(unit.get(key), values)

    def test_systemd_accepts_the_unit(self):
        analyze = shutil.which("systemd-analyze")
        if not analyze:
            self.skipTest("systemd-analyze is not installed (Debian package systemd)")
        # The unit names /usr/sbin/cwmpd, which is in the staging folder only: verify checks that the program
        # exists, so a copy of the unit names the staged one.
        unit = self.read_installed("lib/systemd/system/cwmpd.service")
        self.assertIn("ExecStart=" + PREFIX + "/sbin/", unit)
        folder = os.path.join(self.dir, "units")
        os.makedirs(folder)
        path = os.path.join(folder, "cwmpd.service")
        self.write(path, unit.replace("ExecStart=" + PREFIX + "/", "ExecStart=" + self.root + "/"))
        p = subprocess.run([analyze, "verify", "--man=no", path], cwd=self.cwd, capture_output=True, text=True,
                           timeout=60)
        self.assertEqual((p.returncode, p.stdout + p.stderr), (0, ""))

    def test_manual_pages_format_without_warnings_and_cover_the_contract(self):
        groff = shutil.which("groff")
        for page, names in (("cwmpd.8", ["-f", "-h"]), ("cwmpctl.8", CWMPCTL_VERBS)):
            with self.subTest(page):
                path = os.path.join(self.root, "share/man/man8", page)
                text = self.read(path)
                self.assertNotIn("@", text, "a path left unfilled at install")
                self.assertIn(PREFIX + "/share/cwmp/igd.model", text)
                headings = re.findall(r'^\.SH "?([^"\n]*)"?$', text, re.M)
                for section in MAN_SECTIONS:
                    self.assertIn(section, headings)
                for name in ENVIRONMENT:
                    self.assertIn(name, text)
                # Each option and verb is an item of its own.
                items = re.findall(r"^\.TP\n\.B[IR]? (\S+)", text, re.M)
                for name in names:
                    self.assertIn(name.replace("-", "\\-"), items)
                if not groff:
                    continue
                p = subprocess.run([groff, "-man", "-ww", "-z", path], capture_output=True, text=True, timeout=60)
                self.assertEqual((p.returncode, p.stderr), (0, ""))
        if not groff:
            self.skipTest("groff is not installed (Debian package groff-base): the pages were not formatted")

    def test_the_staged_agent_finds_its_model_and_holds_a_session(self):
        # The staged model differs from the source tree's: the Inform shows which one the agent loaded.
        model = os.path.join(self.root, "share/cwmp/igd.model")
        text = self.read(model)
        marked = re.sub(r'^(param\s+ProvisioningCode\s+\S+\s+\S+\s+)""', r'\1"staged-model"', text, flags=re.M)
        self.assertNotEqual(marked, text)
        self.write(model, marked)
        self.addCleanup(self.write, model, text)

        acs = ScriptedAcs([{}])
        acs.start()
        self.addCleanup(acs.stop)
        p = self.run_installed("cwmpctl", "set", MS + "URL", acs.url)
        self.assertEqual(p.returncode, 0, p.stderr)
        agent = self.start_installed_agent()
        acs.wait_sessions(1)
        inform = acs.messages("Inform")[0]
        self.assertIn((PROVISIONING, "staged-model"), [pv[:2] for pv in inform.params], acs.transcript())
        self.assertEqual(acs.sessions()[0].state, "done", acs.transcript())
        self.assertIsNone(agent.poll())

    def test_without_a_model_the_programs_name_every_path_tried_and_stop(self):
        prefix = configured_prefix()
        configured = os.path.join(prefix, "share/cwmp/igd.model")
        if os.path.exists(configured):
            self.skipTest(f"{configured} is installed on this machine: a model is within reach")
        # The programs alone, with no share/ beside them.
        bare = os.path.join(self.dir, "bare")
        os.makedirs(os.path.join(bare, "sbin"))
        for program in ("cwmpd", "cwmpctl"):
            shutil.copy(os.path.join(self.root, "sbin", program), os.path.join(bare, "sbin"))
        tried = f"tried {bare}/share/cwmp/igd.model, {configured};"

        p = self.run_installed("cwmpctl", "get", MS + "URL", sbin=bare + "/sbin")
        self.assertEqual(p.returncode, 1)
        self.assertIn(tried, p.stderr)
        self.assertNotIn(SOURCE, p.stderr, "an installed program reached into the source tree")

        agent = self.start_installed_agent(sbin=bare + "/sbin")
        self.assertEqual(agent.wait(timeout=10), 1, "a start-up failure")
        log = agent.stderr.read().decode()
        self.assertIn(tried, log)
        self.assertEqual(log.count("no data model"), 1, log)
        self.assertNotIn("agent started", log)


if __name__ == "__main__":
    unittest.main()
