"""Size and import time of the installed package: the development build of .venv (with
debug information) beside the release wheel of dist/ installed into a virtual environment
of its own (build/bench-wheel-venv), when ./dev wheel has built one.

Prints, for each: the size of the extension module, of everything installed with it (the
bundled libraries of a wheel included), and the median time of `import lumo_core` in a
fresh interpreter, as -X importtime reports it (interpreter start-up excluded).
Figures only.
"""

import os
import re
import statistics
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
RUNS = 15


def package_dirs(python):
    out = subprocess.run([str(python), "-c", "import lumo_core, os; print(os.path.dirname(lumo_core.__file__))"],
                         capture_output=True, text=True, check=True, cwd="/").stdout.strip()
    package = Path(out)
    libs = package.parent / "lumo_core.libs"
    return package, [package] + ([libs] if libs.is_dir() else [])


def size_of(paths):
    return sum(f.stat().st_size for p in paths for f in p.rglob("*") if f.is_file())


def import_ms(python):
    times = []
    for _ in range(RUNS):
        err = subprocess.run([str(python), "-X", "importtime", "-c", "import lumo_core"], capture_output=True,
                             text=True, check=True, cwd="/").stderr
        # "import time: self [us] | cumulative | imported package"; the package's own line.
        line = next(l for l in err.splitlines() if re.search(r"\|\s*lumo_core$", l))
        times.append(int(line.split("|")[1]) / 1000)
    return statistics.median(times)


def wheel_python():
    wheels = sorted((ROOT / "dist").glob("lumo_core-*.whl"))
    if not wheels:
        return None
    venv = ROOT / "build" / "bench-wheel-venv"
    python = venv / "bin" / "python"
    if not python.exists():
        base = Path(sys.base_prefix) / "bin" / f"python{sys.version_info.major}.{sys.version_info.minor}"
        subprocess.run([str(base), "-m", "venv", str(venv)], check=True)
    subprocess.run([str(python), "-m", "pip", "install", "-q", "--disable-pip-version-check", "--force-reinstall",
                    str(wheels[-1])], check=True)
    return python


def report(label, python):
    package, installed = package_dirs(python)
    extension = next(package.glob("lumo_core*.so"))
    print(f"{label}")
    print(f"  extension module        {extension.stat().st_size / 1e6:8.2f} MB  ({extension.name})")
    print(f"  installed with it       {size_of(installed) / 1e6:8.2f} MB  ({', '.join(p.name for p in installed)})")
    print(f"  import lumo_core        {import_ms(python):8.2f} ms  (median of {RUNS} fresh interpreters)")


def main():
    report("development build (.venv, RelWithDebInfo, not stripped)", Path(sys.executable))
    python = wheel_python()
    if python is None:
        print("no wheel in dist/: ./dev wheel builds one")
    else:
        report("release wheel (dist/, installed into build/bench-wheel-venv)", python)


if __name__ == "__main__":
    main()
