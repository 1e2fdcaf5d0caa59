#!/usr/bin/env python3
"""Boots one case of boot_cases.py in qemu-system-arm and checks what the test kernel reports.

    boot_test.py --list [--images A,B]           the case names, one a line (only those whose image is named)
    boot_test.py --config CONFIG.json CASE       run one case; exit status 0 when it passes

CONFIG.json (written by CMake) gives the tools, the images, the pre-loader and a work folder. Each case works
in its own folder under the work folder, so cases run in parallel. QEMU is killed when a case outlasts its
timeout. On a failure the script prints what differed, QEMU's command line, the kernel's report and the UART
output.
"""
import argparse
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import time
import types

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kernel"))
import boot_cases  # noqa: E402
import call_trace  # noqa: E402
from pad_kernel import checksum as kernel_checksum  # noqa: E402

MiB = 1 << 20
KERNEL_ADDRESS_OFFSET = 0x8000
QEMU_LOADER_OFFSET = 0x10000
PRELOADER_MAGIC = 0x4C505654
PRELOADER_USER_MODE = 1
PRELOADER_REPLACE_R2 = 2
DTB_MAGIC = 0xD00DFEED
XZ_MAGIC = b"\xfd7zXZ\x00"
UBOOT_ENV_SIZE = 0x40000
PFLASH_SIZE = 64 * MiB
DEFAULT_TIMEOUT = 90
RELOCATION_GAP = 0x900
PSR_MODE_NAMES = {0x10: "usr", 0x13: "svc", 0x1A: "hyp"}
PSR_I, PSR_F = 1 << 7, 1 << 6
SCTLR_M, SCTLR_C, SCTLR_I = 1 << 0, 1 << 2, 1 << 12


class CaseFailure(Exception):
    pass


def value_of(spec, c):
    return spec(c) if callable(spec) else spec


def image_facts(path, elf):
    """What the cases' addresses depend on, from the image file and the symbols of its link."""
    data = open(path, "rb").read()
    facts = dict(length=len(data), data=data)
    if elf is None:
        return facts
    words = struct.unpack_from("<15I", data, 0)
    if words[9] != 0x016F2818:
        raise CaseFailure("%s has no boot header magic at 0x24" % path)
    layout = words[14]
    facts["size"] = struct.unpack_from("<I", data, struct.unpack_from("<I", data, layout + 8)[0])[0]
    symbols = {}
    out = subprocess.run(["arm-none-eabi-nm", elf], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3:
            symbols[parts[2]] = int(parts[0], 16)
    facts["symbols"] = symbols
    for key, names in (("fixup", ("fixup_link_table",)),
                       ("restart", ("relocatable_restart",)),
                       ("stack_top", ("boot_stack_top", "__boot_stack_top", "boot_stack_end")),
                       ("hyp_vectors", ("hyp_kernel_entry_vectors",))):
        for name in names:
            if name in symbols:
                facts[key] = symbols[name]
                break
    if "stack_top" not in facts and "boot_stack" in symbols:
        facts["stack_top"] = symbols["boot_stack"] + 0x1000
    missing = [k for k in ("fixup", "restart", "stack_top") if k not in facts]
    if missing:
        raise CaseFailure("symbols for %s not found in %s" % (", ".join(missing), elf))
    return facts


def corrupt(data, how):
    data = bytearray(data)
    if how == "kernel-padding":
        data[len(data) // 2] ^= 0x55
        return bytes(data)
    start = data.find(XZ_MAGIC)
    if start < 0:
        raise CaseFailure("no XZ stream in the image")
    if how == "payload-magic":
        data[start] ^= 0xFF
    elif how == "payload-middle":
        layout = struct.unpack_from("<I", data, 0x38)[0]
        size_word = struct.unpack_from("<I", data, layout + 8)[0]
        data[(start + size_word) // 2] ^= 0x55
    else:
        raise CaseFailure("unknown corruption %r" % how)
    return bytes(data)


class Run:
    def __init__(self, case, config):
        self.case = case
        self.config = config
        self.machine = boot_cases.MACHINES[case["machine"]]
        self.work = os.path.join(config["work"], case["name"])
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        self.report_path = os.path.join(self.work, "report.txt")
        self.serial_path = os.path.join(self.work, "serial.txt")
        self.command = []

    def path(self, name):
        return os.path.join(self.work, name)

    def context(self, facts):
        c = types.SimpleNamespace(ram=self.machine["ram"], ram_size=self.case["memory"], length=facts["length"],
                                  size=facts.get("size", 0), fixup=facts.get("fixup", 0),
                                  stack_top=facts.get("stack_top", 0), kernel=None)
        symbols = facts.get("symbols", {})
        c.zero_area_end = symbols.get("zero_area_end", 0)
        c.early_caches_test = symbols.get("early_caches_test", 0)
        c.kernel = value_of(self.case.get("kernel", lambda c: c.ram + KERNEL_ADDRESS_OFFSET), c)
        # QEMU's own loader puts a raw file at RAM + 0x10000.
        c.load = value_of(self.case.get("load", c.ram + QEMU_LOADER_OFFSET), c)
        # A relocated copy (with caches_deferred as given): where it starts and how far it lies from the image.
        c.copy = lambda deferred: (c.kernel + deferred + c.size + RELOCATION_GAP) & ~0xFF
        c.copy_offset = lambda deferred: c.copy(deferred) - ((c.load + facts.get("restart", 0)) & ~31)
        c.copy_stack_top = lambda deferred: c.load + c.stack_top + c.copy_offset(deferred)
        return c

    def call_trace_arguments(self, c, facts):
        """QEMU's log of the image's cache entries, in the image and in the place the case gives its relocated
        copy (256 bytes higher with copy_shifted). Only there: the other place lies inside the copy, where its
        entries' addresses hold other code once the start code reaches 256 bytes past relocatable_restart."""
        self.call_names = {}
        copy_offset = c.copy_offset(1 if self.case.get("copy_shifted") else 0)
        for name in call_trace.ENTRIES:
            offset = facts["symbols"][name]
            for moved_by in (0, copy_offset):
                self.call_names[c.load + offset + moved_by] = name
        return call_trace.qemu_arguments(list(self.call_names) + [c.kernel], self.path("calls.log"))

    def compile_dtb(self):
        dts = os.path.join(os.path.dirname(os.path.abspath(__file__)), "dts", self.case["dtb"])
        out = self.path("tree.dtb")
        subprocess.run([self.config["dtc"], "-q", "-I", "dts", "-O", "dtb", "-o", out, dts], check=True)
        return out

    def make_initrd(self):
        out = self.path("initrd.bin")
        open(out, "wb").write(random.Random(self.case["name"]).randbytes(self.case["initrd"]))
        return out

    def loader_tree(self):
        """The tree that QEMU's loader writes for this command, dumped by QEMU itself instead of booting."""
        out = self.path("loader.dtb")
        subprocess.run(self.command + ["-machine", "dumpdtb=" + out], check=True, capture_output=True,
                       timeout=DEFAULT_TIMEOUT)
        return open(out, "rb").read()

    def qemu_base(self):
        case = self.case
        return [self.config["qemu"], *self.machine["qemu"], "-cpu", case["cpu"],
                "-m", "%dM" % (case["memory"] // MiB), "-nodefaults", "-display", "none", "-monitor", "none",
                "-net", "none", "-no-reboot", "-serial", "file:" + self.serial_path,
                "-chardev", "file,id=report,path=" + self.report_path,
                "-semihosting-config", "enable=on,target=native,chardev=report"]

    def build_command(self, image, c):
        case = self.case
        loader = case["loader"]
        cmd = self.qemu_base()
        if loader in ("qemu", "direct"):
            cmd += ["-kernel", image]
            if "dtb" in case:
                cmd += ["-dtb", self.compile_dtb()]
            if "initrd" in case:
                cmd += ["-initrd", self.make_initrd()]
            if case.get("tree_intact"):
                # Without its random seeds (which QEMU writes anew at reset) the tree is the one QEMU dumps.
                cmd += ["-machine", "dtb-randomness=off"]
        elif loader == "preloader":
            blob = bytearray(open(self.config["preloader"], "rb").read())
            if struct.unpack_from("<I", blob, 4)[0] != PRELOADER_MAGIC:
                raise CaseFailure("%s is not the pre-loader" % self.config["preloader"])
            flags = PRELOADER_USER_MODE if case.get("entry_mode", "svc") == "usr" else 0
            if "r2" in case:
                flags |= PRELOADER_REPLACE_R2
            struct.pack_into("<IIII", blob, 8, c.load, flags,
                             case.get("machine_number", 0xFFFFFFFF), value_of(case.get("r2", 0), c))
            preloader = self.path("preloader.bin")
            open(preloader, "wb").write(blob)
            cmd += ["-kernel", preloader,
                    "-device", "loader,file=%s,addr=0x%x,force-raw=on" % (image, c.load)]
        elif loader == "uboot":
            cmd += self.uboot_arguments(image, c)
        else:
            raise CaseFailure("unknown loader %r" % loader)
        return cmd

    def uboot_arguments(self, image, c):
        case = self.case
        load = c.load
        args = ["-bios", self.config["uboot"]]
        commands = []
        # QEMU keeps its own tree for U-Boot in the first MiB of RAM: an image meant to lie there is placed
        # higher and copied into place by U-Boot.
        if load < c.ram + MiB:
            stage = c.ram + c.ram_size // 2
            args += ["-device", "loader,file=%s,addr=0x%x,force-raw=on" % (image, stage)]
            commands.append("cp.b 0x%x 0x%x 0x%x" % (stage, load, c.length))
        else:
            args += ["-device", "loader,file=%s,addr=0x%x,force-raw=on" % (image, load)]
        if "dtb" in case:
            tree = c.ram + 0x08000000
            args += ["-device", "loader,file=%s,addr=0x%x,force-raw=on" % (self.compile_dtb(), tree)]
            commands.append("bootz 0x%x - 0x%x" % (load, tree))
        else:
            commands.append("bootz 0x%x - ${fdtcontroladdr}" % load)
        env_text = self.path("uboot-env.txt")
        with open(env_text, "w") as f:
            f.write("bootdelay=0\nbootcmd=%s\n" % "; ".join(commands))
        env = self.path("uboot-env.bin")
        subprocess.run([self.config["mkenvimage"], "-s", "0x%x" % UBOOT_ENV_SIZE, "-o", env, env_text],
                       check=True)
        flash = self.path("pflash1.bin")
        with open(flash, "wb") as f:
            f.write(open(env, "rb").read())
            f.truncate(PFLASH_SIZE)
        args += ["-drive", "if=pflash,unit=1,format=raw,file=" + flash]
        return args

    def run_qemu(self, cmd, halt):
        timeout = self.case.get("timeout", DEFAULT_TIMEOUT)
        log = open(self.path("qemu.log"), "w")
        started = time.monotonic()
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        try:
            while proc.poll() is None:
                if halt is not None and halt.split("\n")[-1] in self.read(self.serial_path):
                    break
                if time.monotonic() - started > timeout:
                    raise CaseFailure("QEMU still running after %d s: killed" % timeout)
                time.sleep(0.1)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            log.close()
        return proc.returncode

    @staticmethod
    def read(path):
        try:
            with open(path, "r", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def report(self):
        values = {}
        for line in self.read(self.report_path).splitlines():
            key, sep, value = line.partition("=")
            if sep:
                values[key] = value
        return values

    def run(self):
        case = self.case
        image_name = case["image"]
        image_path = self.config["images"][image_name]
        elf = self.config.get("elfs", {}).get(image_name)
        facts = image_facts(image_path, elf)
        c = self.context(facts)
        image = image_path
        if "corrupt" in case:
            image = self.path("corrupt.bin")
            open(image, "wb").write(corrupt(facts["data"], case["corrupt"]))
        self.command = self.build_command(image, c)
        if "calls" in case:
            self.command += self.call_trace_arguments(c, facts)
        if case.get("tree_intact"):
            facts["loader_tree"] = self.loader_tree()
        status = self.run_qemu(self.command, case.get("halt"))

        if "halt" in case:
            serial = self.read(self.serial_path)
            if case["halt"] not in serial:
                raise CaseFailure("UART output lacks the halt message %r" % case["halt"])
            if self.report():
                raise CaseFailure("the kernel ran although the boot should have halted")
            return
        self.check_report(self.report(), status, c, facts)

    def check_report(self, r, status, c, facts):
        case = self.case
        problems = []

        def expect(key, wanted, shown=None):
            got = r.get(key)
            if got is None:
                problems.append("%s: missing from the report" % key)
            elif got != wanted:
                problems.append("%s: got %s, expected %s" % (key, got, shown or wanted))

        def hexword(value):
            return "0x%08x" % value

        if r.get("kernel") != "tovak-test-kernel" or "end" not in r:
            raise CaseFailure("no complete report from the test kernel (QEMU exit status %s)" % status)
        mode = case.get("mode", "svc")
        loader_r1 = {"qemu": 0xFFFFFFFF, "direct": 0xFFFFFFFF, "uboot": 0,
                     "preloader": case.get("machine_number", 0xFFFFFFFF)}[case["loader"]]
        expect("r0", hexword(0))
        expect("r1", hexword(value_of(case.get("r1", loader_r1), c)))
        if "r2" in case:
            expect("r2", hexword(value_of(case["r2"], c)))
        if case.get("tree_at_r2", not (case["loader"] == "preloader" and "r2" in case)):
            expect("dtb_magic", hexword(DTB_MAGIC))
        expect("mode", mode)
        cpsr = int(r.get("cpsr", "0"), 16)
        if mode == "svc" and cpsr & (PSR_I | PSR_F) != (PSR_I | PSR_F):
            problems.append("cpsr %s: IRQ and FIQ not both masked" % r.get("cpsr"))
        control_key = "hsctlr" if mode == "hyp" else "sctlr"
        control = r.get(control_key)
        if mode == "usr":
            expect("sctlr", "unreadable")
        elif control is None:
            problems.append("%s: missing from the report" % control_key)
        elif int(control, 16) & (SCTLR_M | SCTLR_C):
            problems.append("%s %s: MMU or data cache on" % (control_key, control))
        page_table = case.get("page_table", boot_cases.PAGE_TABLE.get(case["cpu"]))
        if page_table == "none":
            expect("page_table", "none")
        elif page_table is not None and not case["image"].startswith("kernel-"):  # a boot image ran
            expect("page_table", "ok")
            expect("page_table_flags", hexword(page_table))
            if mode == "svc" and control is not None and not int(control, 16) & SCTLR_I:
                problems.append("sctlr %s: the instruction cache is off, the off method leaves it on" % control)
        expect("entry", hexword(c.kernel))
        for key, wanted in case.get("report", {}).items():
            expect(key, wanted)
        expect("checksum", case.get("checksum", "ok"))
        if "loader_tree" in facts:
            # The kernel got the loader's tree byte for byte, and the initial RAM disk it names.
            tree = facts["loader_tree"]
            expect("dtb_size", hexword(len(tree)))
            expect("dtb_checksum", hexword(kernel_checksum(tree, None)))
        if "initrd" in case:
            start = c.ram + min(c.ram_size // 2, 128 * MiB)
            expect("initrd_start", hexword(start))
            expect("initrd_end", hexword(start + case["initrd"]))
            expect("initrd_checksum", hexword(kernel_checksum(open(self.path("initrd.bin"), "rb").read(), None)))
        if "size" in facts:
            # The kernel's own size word against the decoded size that the image carries.
            expect("size", hexword(facts["size"]))
        wanted_status = case.get("status", 0)
        if status != wanted_status:
            problems.append("QEMU exit status %s, expected %s" % (status, wanted_status))
        shifted = case.get("copy_shifted", False)
        moved = "restart" in facts and self.image_moved(r, facts, c.load, shifted)
        if "moved" in case:
            if moved != case["moved"]:
                problems.append("the image %s, expected it %s" % ("moved" if moved else "did not move",
                                                                   "to move" if case["moved"] else "to stay"))
        if mode == "hyp" and "hyp_vectors" in facts:
            # Entered through hyp_kernel_entry_vectors, in the copy when the image moved: the copy begins with
            # the 32-byte block that holds relocatable_restart.
            vectors = c.load + facts["hyp_vectors"]
            if moved or "copy_at" in case:
                copy = value_of(case["copy_at"], c) if "copy_at" in case else \
                    int(r.get("copy_probe_address", "0"), 16) + (0x100 if shifted else 0)
                vectors += copy - ((c.load + facts["restart"]) & ~31)
            expect("hvbar", hexword(vectors))
        if "calls" in case:
            problems += call_trace.problems(call_trace.read_calls(self.path("calls.log"), self.call_names, c.kernel),
                                            case["calls"](c))
        if problems:
            raise CaseFailure("; ".join(problems))

    @staticmethod
    def image_moved(r, facts, load, shifted):
        """A moved image starts its copy with the 32-byte block (at run time) that holds relocatable_restart,
        0x900 bytes past the decoded kernel's end rounded down to 256, or 256 bytes higher when its
        deferred-caches flag counted as one more byte of kernel (`shifted`); the kernel reports both."""
        probe = bytes.fromhex(r.get("copy_probe_next" if shifted else "copy_probe", ""))
        block = ((load + facts["restart"]) & ~31) - load
        return len(probe) == 32 and probe == facts["data"][block:block + 32]

    def describe(self):
        lines = ["command: " + " ".join(self.command)]
        for title, path in (("kernel report", self.report_path), ("UART output", self.serial_path),
                            ("QEMU output", self.path("qemu.log"))):
            text = self.read(path)
            if text:
                lines.append("--- %s (%s)" % (title, path))
                lines.append(text[-4000:].rstrip("\n"))
        return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--images", help="with --list: only the cases that boot one of these images")
    parser.add_argument("--config")
    parser.add_argument("case", nargs="?")
    args = parser.parse_args()
    if args.list:
        images = set(args.images.split(",")) if args.images is not None else None
        for case in boot_cases.CASES:
            if images is None or case["image"] in images:
                print(case["name"])
        return 0
    cases = {case["name"]: case for case in boot_cases.CASES}
    if args.case not in cases or not args.config:
        parser.error("give --config and one of: " + ", ".join(cases))
    config = json.load(open(args.config))
    run = Run(cases[args.case], config)
    try:
        run.run()
    except (CaseFailure, subprocess.CalledProcessError, OSError) as e:
        print("FAIL %s: %s" % (args.case, e))
        print(run.describe())
        return 1
    print("PASS %s" % args.case)
    return 0


if __name__ == "__main__":
    sys.exit(main())
