"""Size and import time of the installed package, for each interpreter named on the
command line (this one when none is named): ./dev bench names its development build
(.venv-3.13, with debug information) and the release wheels installed into build/wheel-X.Y.

Prints, for each: the size of the extension module, of everything installed with it (the
bundled libraries of a wheel included; ICU's share, and its data's, where bundled), and the median time of `import lumo_core` in a
fresh interpreter, as -X importtime reports it (interpreter start-up excluded).
Figures only.
"""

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


def report(python):
    package, installed = package_dirs(python)
    extension = next(package.glob("lumo_core*.so"))
    version = subprocess.run([str(python), "-c", "import platform; print(platform.python_version())"],
                             capture_output=True, text=True, check=True).stdout.strip()
    kind = "release wheel" if (package.parent / "lumo_core.libs").is_dir() else "build from source"
    where = package.relative_to(ROOT) if package.is_relative_to(ROOT) else package
    print(f"CPython {version}, {kind} installed in {where}")
    print(f"  extension module        {extension.stat().st_size / 1e6:8.2f} MB  ({extension.name})")
    print(f"  installed with it       {size_of(installed) / 1e6:8.2f} MB  ({', '.join(p.name for p in installed)})")
    libs = package.parent / "lumo_core.libs"
    if libs.is_dir():
        icu = [f for f in libs.iterdir() if f.name.startswith("libicu")]
        data = [f for f in icu if f.name.startswith("libicudata")]
        print(f"  of it ICU               {sum(f.stat().st_size for f in icu) / 1e6:8.2f} MB  "
              f"(its data alone: {sum(f.stat().st_size for f in data) / 1e6:.2f} MB)")
    print(f"  import lumo_core        {import_ms(python):8.2f} ms  (median of {RUNS} fresh interpreters)")


def main():
    for python in sys.argv[1:] or [sys.executable]:
        report(Path(python).absolute())  # not resolved: a virtual environment's python is a link


if __name__ == "__main__":
    main()
