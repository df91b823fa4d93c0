"""The release wheel as a user gets it: installed into a fresh virtual environment that sees
neither the build tree nor the development environment, then imported, walked through
the demo, and its extension checked with ldd.

Run by `./dev wheel --check` with each interpreter the package supports, which builds
the wheels into one directory and names it in LUMO_WHEEL_DIR; each run installs the wheel
made for its own interpreter. The name of this file keeps it out of the normal suite.
"""

import os
import re
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

WHEEL_DIR = os.environ.get("LUMO_WHEEL_DIR", "")
# The wheel's tags name the interpreter it was built for (the module is built for one).
TAG = f"cp{sys.version_info.major}{sys.version_info.minor}"
ROOT = Path(__file__).resolve().parent.parent.parent
# The C and C++ runtime, which every manylinux system provides and a wheel must not carry.
RUNTIME_LIBRARIES = {
    "linux-vdso.so.1", "ld-linux-x86-64.so.2", "libc.so.6", "libm.so.6", "libstdc++.so.6", "libgcc_s.so.1",
    "libpthread.so.0", "libdl.so.2", "librt.so.1",
}

pytestmark = pytest.mark.skipif(not WHEEL_DIR, reason="needs LUMO_WHEEL_DIR: run ./dev wheel --check")


def clean_env(**extra):
    """The environment of a user's shell: nothing that points into this tree."""
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME", "VIRTUAL_ENV", "LUMO_DIR")}
    env.update(extra)
    return env


class Installed:
    def __init__(self, root):
        self.root = root
        self.venv = root / "venv"
        self.python = self.venv / "bin" / "python"

    def run(self, *args, env=None, cwd=None):
        result = subprocess.run([str(self.python), *map(str, args)], cwd=cwd or self.root, env=env or clean_env(),
                                capture_output=True, text=True, timeout=300)
        assert result.returncode == 0, result.stdout + result.stderr
        return result.stdout

    def package_dir(self):
        return Path(self.run("-c", "import lumo_core, os; print(os.path.dirname(lumo_core.__file__))").strip())


@pytest.fixture(scope="module")
def wheel():
    wheels = sorted(Path(WHEEL_DIR).glob(f"lumo_core-*-{TAG}-{TAG}-*.whl"))
    assert len(wheels) == 1, f"one wheel for {TAG} expected in {WHEEL_DIR}, found {[w.name for w in wheels]}"
    return wheels[0]


@pytest.fixture(scope="module")
def installed(tmp_path_factory, wheel):
    root = tmp_path_factory.mktemp("wheel")
    # The interpreter the development environment was made from, without its packages.
    base_python = Path(sys.base_prefix) / "bin" / f"python{sys.version_info.major}.{sys.version_info.minor}"
    subprocess.run([str(base_python), "-m", "venv", str(root / "venv")], check=True, env=clean_env(), timeout=300)
    target = Installed(root)
    target.run("-m", "pip", "install", "-q", "--disable-pip-version-check", wheel)
    return target


def test_the_import_comes_from_the_fresh_environment(installed):
    out = installed.run("-c", "import sys, lumo_core; print(lumo_core.__file__); print(*sys.path, sep='\\n')")
    module_file, *path = out.splitlines()
    assert Path(module_file).is_relative_to(installed.venv)
    assert not [p for p in path if p and Path(p).resolve().is_relative_to(ROOT)]
    package = installed.package_dir()
    for name in ("py.typed", "__init__.pyi", "models.pyi", "managers.pyi", "plugins.pyi"):
        assert (package / name).is_file(), name


def test_the_demo_walks_through(installed):
    demo = installed.root / "demo.py"
    shutil.copy(ROOT / "examples" / "demo.py", demo)
    out = installed.run(demo)
    assert "Signed by demo with key" in out
    assert "Submitted: success" in out


def test_the_extension_is_stripped(installed):
    extension = next(installed.package_dir().glob("lumo_core*.so"))
    sections = subprocess.run(["readelf", "-S", "-W", str(extension)], capture_output=True, text=True, check=True).stdout
    assert ".debug_info" not in sections
    assert ".symtab" not in sections


def test_every_library_but_the_runtime_resolves_inside_the_package(installed):
    package = installed.package_dir()
    site_packages = package.parent
    extension = next(package.glob("lumo_core*.so"))
    out = subprocess.run(["ldd", str(extension)], capture_output=True, text=True, check=True).stdout
    bundled = []
    for line in out.splitlines():
        line = line.strip()
        assert "not found" not in line, line
        match = re.match(r"(\S+)(?: => (\S+))? \(0x[0-9a-f]+\)$", line)
        assert match, line
        name, path = match.group(1), match.group(2) or match.group(1)
        if Path(name).name in RUNTIME_LIBRARIES:
            continue
        resolved = Path(path).resolve()
        assert resolved.is_relative_to(site_packages / "lumo_core.libs"), f"{name} resolves to {resolved}"
        bundled.append(name)
    # The libraries of the core and their data travel with it: ICU with its data, the zone
    # code, RE2, libsodium and fmt (toml++ is compiled into the extension from its headers).
    for prefix in ("libicudata", "libicuuc", "libicui18n", "libabsl_time_zone", "libre2", "libsodium", "libfmt"):
        assert any(name.startswith(prefix + "-") for name in bundled), (prefix, bundled)


def test_zones_come_from_tzdata_without_a_system_database(installed, tmp_path):
    empty = tmp_path / "zoneinfo"
    empty.mkdir()
    probe = textwrap.dedent("""
        import datetime as dt
        from importlib.metadata import version
        from lumo_core import models
        zone = models.Log(dt.date(2025, 7, 1), "Europe/Berlin").timezone
        print(version("tzdata"), models.Toy("t").do_a_datetime(dt.datetime(2025, 7, 1, 10, 0, tzinfo=zone)))
    """)
    tzdata_version, reading = installed.run("-c", probe, env=clean_env(TZDIR=str(empty))).strip().split(" ", 1)
    assert tzdata_version
    assert reading == "2025-07-01 10:00:00 CEST"
