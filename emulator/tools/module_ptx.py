"""Copies the PTX of the module's kernel units, which the module's build keeps (nvcc -keep writes
it in the invocation that assembles the unit's object), so that the emulator runs the PTX that
ptxas assembled into the module that ships. Prints the units' objects, for the builds that link them."""

import argparse
import pathlib
import shutil
import sys

UNITS = ["zarn_fwd_mla_bf16_sm90", "zarn_fwd_mla_fp16_sm90", "zarn_fwd_mla_metadata"]


def module_objects(build_dir: pathlib.Path) -> dict:
    objects = {}
    for unit in UNITS:
        found = sorted(build_dir.glob(f"temp.*/zarn_mla/{unit}.o"))
        if not found:
            sys.exit(f"module_ptx: no object of {unit} under {build_dir}; build the module first (scripts/setup.sh)")
        objects[unit] = found[-1]
    return objects


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build-dir", required=True, type=pathlib.Path, help="the module build's directory (setup.py build)")
    parser.add_argument("--out", type=pathlib.Path, help="where to copy the PTX files")
    parser.add_argument("--objects", action="store_true", help="print the units' objects, separated by ';'")
    args = parser.parse_args()
    objects = module_objects(args.build_dir)
    if args.objects:
        print(";".join(str(o) for o in objects.values()))
        return
    args.out.mkdir(parents=True, exist_ok=True)
    for unit, obj in objects.items():
        kept = args.build_dir / "nvcc-kept" / f"{unit}.ptx"
        if not kept.exists():
            sys.exit(f"module_ptx: {kept} is missing; the module's build keeps it beside {obj} (setup.py, -keep)")
        shutil.copyfile(kept, args.out / f"{unit}.ptx")


if __name__ == "__main__":
    main()
