"""Fetches a peer's source package from the package registry into a build folder (never the
repository) and unpacks only the headers its Hopper MLA decode kernel and planner build from: the
package's include/ tree and the CUTLASS headers it bundles. Prints the unpacked root; where the
registry cannot be reached, prints the reason ("skipped: cannot fetch flashinfer-python==V") and
exits with status 2.

    python fetch_peer.py 0.2.4 build/peer
"""

import argparse
import pathlib
import subprocess
import sys
import tarfile

PACKAGE = "flashinfer-python"
# The trees the kernel's translation unit includes from; nothing else of the package is unpacked.
WANTED = ("include/flashinfer/", "3rdparty/cutlass/include/")


def fetch(version: str, into: pathlib.Path) -> pathlib.Path:
    root = into / f"flashinfer-{version}"
    done = root / ".unpacked"
    if done.exists():
        return root
    archives = into / "archives"
    archives.mkdir(parents=True, exist_ok=True)
    got = subprocess.run([sys.executable, "-m", "pip", "download", "--disable-pip-version-check", "-q", "--no-deps",
                          "--no-binary", ":all:", f"{PACKAGE}=={version}", "-d", str(archives)],
                         capture_output=True, text=True, check=False)
    tarballs = sorted(archives.glob(f"flashinfer_python-{version}.tar.gz"))
    if got.returncode != 0 or not tarballs:
        reason = (got.stderr.strip().splitlines() or ["no archive"])[-1]
        print(f"skipped: cannot fetch {PACKAGE}=={version}: {reason}")
        sys.exit(2)
    with tarfile.open(tarballs[0]) as tar:
        members = []
        for m in tar.getmembers():
            inner = m.name.split("/", 1)[1] if "/" in m.name else ""
            if inner.startswith(WANTED) and (m.isfile() or m.isdir()):
                m.name = inner
                members.append(m)
        tar.extractall(root, members=members, filter="data")
    done.touch()
    return root


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("version")
    parser.add_argument("into", type=pathlib.Path)
    args = parser.parse_args()
    print(fetch(args.version, args.into))


if __name__ == "__main__":
    main()
