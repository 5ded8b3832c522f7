"""Writes the PTX of the module's kernel units with exactly the nvcc command line of the module's
build (read from the build's ninja file), with only the output kind changed from an object to PTX."""

import argparse
import pathlib
import shlex
import subprocess
import sys

UNITS = ["zarn_fwd_mla_bf16_sm90", "zarn_fwd_mla_fp16_sm90", "zarn_fwd_mla_metadata"]


def ninja_variables(path):
    variables, builds = {}, {}
    for line in path.read_text().splitlines():
        if line.startswith("build ") and ": cuda_compile " in line:
            _, _, src = line[len("build "):].partition(": cuda_compile ")
            builds[pathlib.Path(src.strip()).stem] = src.strip()
        elif " = " in line and not line.startswith(" "):
            name, _, value = line.partition(" = ")
            variables[name.strip()] = value
    return variables, builds


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build-dir", required=True, type=pathlib.Path, help="the module build's directory (setup.py build)")
    parser.add_argument("--out", required=True, type=pathlib.Path)
    args = parser.parse_args()
    ninja_files = sorted(args.build_dir.glob("temp.*/build.ninja"))
    if not ninja_files:
        sys.exit(f"module_ptx: no build.ninja under {args.build_dir}; build the module first (scripts/setup.sh)")
    variables, builds = ninja_variables(ninja_files[-1])
    nvcc = shlex.split(variables["nvcc"])
    cflags = shlex.split(variables["cuda_cflags"])
    post = shlex.split(variables["cuda_post_cflags"])
    # The object rule is "nvcc ... $cuda_cflags -c $in -o $out $cuda_post_cflags"; cuda_cflags ends in -c.
    cflags = [f for f in cflags if f != "-c"]
    args.out.mkdir(parents=True, exist_ok=True)
    jobs = []
    for unit in UNITS:
        if unit not in builds:
            sys.exit(f"module_ptx: {unit} is not built by {ninja_files[-1]}")
        command = nvcc + cflags + ["-ptx", builds[unit], "-o", str(args.out / f"{unit}.ptx")] + post
        jobs.append(subprocess.Popen(command))
    if any(job.wait() != 0 for job in jobs):
        sys.exit("module_ptx: nvcc failed")


if __name__ == "__main__":
    main()
