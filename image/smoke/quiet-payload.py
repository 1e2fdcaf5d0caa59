#!/usr/bin/env python3
"""Every image's payload assembly runs without a word: the commands of the build (compile_commands.json), each
run again into a scratch object, print nothing, with and without PAYLOAD_SHIFT. Images that are not part of the
default build (their payload not made yet: the benchmark's, a user's) are left out.
  quiet-payload.py BUILD_DIR"""
import json
import os
import shlex
import subprocess
import sys
import tempfile

build = sys.argv[1]
with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
    commands = [e for e in json.load(f) if e["file"].endswith("/image/payload.S")]


def payload_file(command):
    for arg in shlex.split(command):
        if arg.startswith("-DPAYLOAD_FILE="):
            return arg.split("=", 1)[1].strip('"')
    return ""


commands = [e for e in commands if os.path.isfile(payload_file(e["command"]))]
shifted = [e for e in commands if "-DPAYLOAD_SHIFT=" in e["command"]]
if not commands or not shifted or len(shifted) == len(commands):
    sys.exit(f"quiet-payload: {len(commands)} payload assemblies, {len(shifted)} with a shift: expected both kinds")

failures = 0
with tempfile.TemporaryDirectory() as tmp:
    for e in commands:
        argv = shlex.split(e["command"])
        argv[argv.index("-o") + 1] = os.path.join(tmp, "payload.o")
        run = subprocess.run(argv, cwd=e["directory"], capture_output=True, text=True)
        said = (run.stdout + run.stderr).strip()
        if run.returncode != 0 or said:
            print(f"quiet-payload: {e['command']}\n  status {run.returncode}:\n{said}", file=sys.stderr)
            failures += 1
if failures:
    sys.exit(1)
print(f"quiet-payload: {len(commands)} payload assemblies, none said anything")
