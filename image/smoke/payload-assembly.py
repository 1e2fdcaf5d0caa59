#!/usr/bin/env python3
"""Every image's payload assembly, as the build runs it (compile_commands.json). Images that are not part of the
default build (their payload not made yet: the benchmark's, a user's) are left out.
  payload-assembly.py quiet BUILD_DIR     each command, run again into a scratch object, prints nothing, with and
                                          without PAYLOAD_SHIFT
  payload-assembly.py rebuilds BUILD_DIR  each image's payload object depends on that image's own payload file,
                                          so that a new kernel relinks its image (the assembler's dependency
                                          list does not name .incbin files: the build has to)"""
import json
import os
import shlex
import subprocess
import sys
import tempfile

mode, build = sys.argv[1], sys.argv[2]
with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
    commands = [e for e in json.load(f) if e["file"].endswith("/image/payload.S")]


def argument(argv, flag):
    """The value of -DNAME=value (quotes taken off) or of -o."""
    for i, arg in enumerate(argv):
        if flag == "-o" and arg == "-o":
            return argv[i + 1]
        if flag != "-o" and arg.startswith(flag + "="):
            return arg.split("=", 1)[1].strip('"')
    return ""


for e in commands:
    e["argv"] = shlex.split(e["command"])
    e["payload"] = argument(e["argv"], "-DPAYLOAD_FILE")
commands = [e for e in commands if os.path.isfile(e["payload"])]
shifted = [e for e in commands if argument(e["argv"], "-DPAYLOAD_SHIFT")]
if not commands or not shifted or len(shifted) == len(commands):
    sys.exit(f"payload-assembly: {len(commands)} payload assemblies, {len(shifted)} with a shift: expected both kinds")

failures = 0
if mode == "quiet":
    with tempfile.TemporaryDirectory() as tmp:
        for e in commands:
            argv = list(e["argv"])
            argv[argv.index("-o") + 1] = os.path.join(tmp, "payload.o")
            run = subprocess.run(argv, cwd=e["directory"], capture_output=True, text=True)
            said = (run.stdout + run.stderr).strip()
            if run.returncode != 0 or said:
                print(f"payload-assembly: {e['command']}\n  status {run.returncode}:\n{said}", file=sys.stderr)
                failures += 1
    done = "none said anything"
elif mode == "rebuilds":
    for e in commands:
        obj = argument(e["argv"], "-o")
        run = subprocess.run(["ninja", "-C", build, "-t", "query", obj], capture_output=True, text=True)
        # ninja lists the inputs four spaces in, implicit ones behind "| ", order-only ones (which never cause a
        # rebuild) behind "|| ".
        inputs = set()
        for line in run.stdout.split("  outputs:")[0].splitlines():
            if line.startswith("    ") and not line.startswith("    ||"):
                path = line[4:].removeprefix("| ")
                inputs.add(os.path.normpath(os.path.join(build, path)))
        if run.returncode != 0 or os.path.normpath(e["payload"]) not in inputs:
            print(f"payload-assembly: {obj} does not depend on its payload {e['payload']}"
                  f" (status {run.returncode}):\n{run.stdout}{run.stderr}", file=sys.stderr)
            failures += 1
    done = "each depends on its own payload"
else:
    sys.exit(f"payload-assembly: unknown mode {mode}")
if failures:
    sys.exit(1)
print(f"payload-assembly: {len(commands)} payload assemblies, {done}")
