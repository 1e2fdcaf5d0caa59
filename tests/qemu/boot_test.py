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
PRELOADER_REPLACE_R2 = 2
DTB_MAGIC = 0xD00DFEED
XZ_MAGIC = b"\xfd7zXZ\x00"
UBOOT_ENV_SIZE = 0x40000
PFLASH_SIZE = 64 * MiB
DEFAULT_TIMEOUT = 90
RELOCATION_GAP = 0x900
# The pre-loader's entry modes by the names the cases give them (its `entry_mode` word: the PSR mode field).
ENTRY_MODES = {"usr": 0x10, "fiq": 0x11, "irq": 0x12, "svc": 0x13, "abt": 0x17, "und": 0x1B, "sys": 0x1F}
PRELOADER_UNMASK_ABORTS = 4
PRELOADER_SEED_HYP = 8
PRELOADER_UNMASK_INTERRUPTS = 16
PRELOADER_FILL_RANGES = 4
PSR_I, PSR_F, PSR_A = 1 << 7, 1 << 6, 1 << 8
PSR_MODE_MASK = 0x1F
SCTLR_M, SCTLR_C, SCTLR_I = 1 << 0, 1 << 2, 1 << 12
SCTLR_CP15BEN, SCTLR_WXN, SCTLR_UWXN = 1 << 5, 1 << 19, 1 << 20
HSCTLR_TE = 1 << 30
HDCR_HPMN_MASK = 0x1F
ICC_HSRE_SRE_ENABLE = 0x9
# The pre-loader's fill: a word that nothing in the image or the kernel writes.
FILL_PATTERN = 0x5AFE0DD5
# What the pre-loader writes into the HYP registers before it starts the image in HYP mode, in the order of its
# seed block: each differs from what the HYP stub must leave. The bits are ones whose trap or effect a missed
# reset leaves visible to the test kernel without wedging the boot (no stage-2 translation, no routed
# interrupts): HCR TWI, TWE, TSC, TIDCP, TAC; HCPTR TCP10, TCP11, TASE, TTA, TCPAC; HSTR T9, T15; HDCR HPMN 2
# with TPMCR, TPM, TDA, TDOSA, TDRA; HSCTLR A, C, I, WXN, EE, TE.
HYP_SEEDS = dict(hcr=0x00386000, hcptr=0x80108C00, hstr=0x00008200, hdcr=0x00000E62, hsctlr=0x42081006,
                 vpidr=0x5E5E0001, vmpidr=0x80005A5A)
# In HYP mode the SVC-mode SCTLR bits the stub must set (CP15BEN) and clear (WXN, UWXN) start the other way.
HYP_SCTLR_SET, HYP_SCTLR_CLEAR = SCTLR_WXN | SCTLR_UWXN, SCTLR_CP15BEN
PAGE_TABLE_ROOM = 0x4000
ADDRESS_SPACE_END = 1 << 32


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
                       ("zero_start", ("zero_area_start",)),
                       ("zero_end", ("zero_area_end",)),
                       ("loaded_end", ("image_loaded_end",)),
                       ("heap_end", ("decompressor_heap_end",)),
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
        self.semihosting_args = ""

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
        # It copies from the 32-byte block holding relocatable_restart; with nothing of the loader's in its way it
        # starts right after the decoded kernel.
        c.copy_source = (c.load + facts.get("restart", 0)) & ~31
        c.copy_after_kernel = lambda deferred: (c.kernel + deferred + c.size + RELOCATION_GAP) & ~0xFF
        c.copy = c.copy_after_kernel
        if "copy_at" in self.case:
            c.copy = lambda deferred: value_of(self.case["copy_at"], c)
        c.copy_offset = lambda deferred: c.copy(deferred) - c.copy_source
        c.copy_stack_top = lambda deferred: c.load + c.stack_top + c.copy_offset(deferred)
        return c

    def call_trace_arguments(self, c, facts):
        """QEMU's log of the image's cache entries (and with decoding_status its decoder's entry), in the image
        and in the place the case gives its relocated copy (256 bytes higher with copy_shifted). Only there: the
        other place lies inside the copy, where its entries' addresses hold other code once the start code
        reaches 256 bytes past relocatable_restart."""
        self.call_names = {}
        copy_offset = c.copy_offset(1 if self.case.get("copy_shifted") else 0)
        decoder = (call_trace.DECODER,) if self.case.get("decoding_status") else ()
        for name in call_trace.ENTRIES + decoder:
            offset = facts["symbols"][name]
            for moved_by in (0, copy_offset):
                self.call_names[c.load + offset + moved_by] = name
        return call_trace.qemu_arguments(list(self.call_names) + [c.kernel], self.path("calls.log"))

    def compile_dtb(self):
        dts = os.path.join(os.path.dirname(os.path.abspath(__file__)), "dts", self.case["dtb"])
        out = self.path("tree.dtb")
        subprocess.run([self.config["dtc"], "-q", "-I", "dts", "-O", "dtb", "-p", str(self.case.get("dtb_pad", 0)),
                        "-o", out, dts], check=True)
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
                "-semihosting-config", "enable=on,target=native,chardev=report" + self.semihosting_args]

    def build_command(self, image, c, facts):
        case = self.case
        loader = case["loader"]
        if loader == "preloader":
            # Made first: it decides the semihosting command line of the QEMU options.
            preloader = self.preloader_arguments(image, c, facts)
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
            cmd += preloader
        elif loader == "uboot":
            cmd += self.uboot_arguments(image, c)
        else:
            raise CaseFailure("unknown loader %r" % loader)
        return cmd

    def preloader_arguments(self, image, c, facts):
        """The pre-loader, patched for the case: QEMU's loader starts it (-kernel, at RAM + 0x10000), or at
        `preloader_at` through QEMU's generic loader, which leaves RAM free from address 0 and hands over no
        tree (`dtb` is then placed at RAM + 16 MiB and passed in r2). Before it starts the image it fills the
        page-table room and the image's work area (zero area, stack, heap; also the copy's when the case
        expects the image to move) with FILL_PATTERN, seeds the HYP registers in HYP mode, and sets the case's
        SCTLR bits. The test kernel is told where the zero area must be (semihosting command line)."""
        case = self.case
        blob = bytearray(open(self.config["preloader"], "rb").read())
        if struct.unpack_from("<I", blob, 4)[0] != PRELOADER_MAGIC:
            raise CaseFailure("%s is not the pre-loader" % self.config["preloader"])
        args = []
        base = case.get("preloader_at")
        r2 = value_of(case["r2"], c) if "r2" in case else None
        tree = None
        if base is None:
            base = c.ram + QEMU_LOADER_OFFSET
            if "dtb" in case and "dtb_at" not in case:
                args += ["-dtb", self.compile_dtb()]
            if r2 is None:
                tree = (boot_cases.qemu_dtb_address(c), boot_cases.qemu_dtb_address(c) + MiB)
        if "dtb_at" in case or (base is not None and "dtb" in case):
            dtb = self.compile_dtb()
            r2 = value_of(case.get("dtb_at", c.ram + 16 * MiB), c)
            tree = (r2, r2 + os.path.getsize(dtb))
            c.tree_end = tree[1]
            args += ["-device", "loader,file=%s,addr=0x%x,force-raw=on" % (dtb, r2)]
        initrd = None
        if "initrd_at" in case:
            initrd = (case["initrd_at"], case["initrd_at"] + case["initrd"])
            args += ["-device", "loader,file=%s,addr=0x%x,force-raw=on" % (self.make_initrd(), initrd[0])]
        flags = PRELOADER_SEED_HYP
        if r2 is not None:
            flags |= PRELOADER_REPLACE_R2
        if case.get("unmask_aborts"):
            flags |= PRELOADER_UNMASK_ABORTS
        if case.get("unmask_interrupts"):
            flags |= PRELOADER_UNMASK_INTERRUPTS
        sctlr_set, sctlr_clear = case.get("sctlr_set", 0), 0
        if case.get("mode") == "hyp":
            sctlr_set, sctlr_clear = sctlr_set | HYP_SCTLR_SET, HYP_SCTLR_CLEAR
        ranges = []
        if "zero_start" in facts:
            ranges = self.fill_ranges(c, facts, [(base, base + len(blob)), (c.load, c.load + c.length), tree,
                                                  initrd])
            # The zero area where the image runs when it reaches the zero fill.
            offset = c.copy_offset(1 if case.get("copy_shifted") else 0) if self.copied() else 0
            self.semihosting_args = ",arg=pattern=%08x,arg=cleared=%08x-%08x" % (
                FILL_PATTERN, c.load + facts["zero_start"] + offset, c.load + facts["zero_end"] + offset)
        if len(ranges) > PRELOADER_FILL_RANGES:
            raise CaseFailure("more fill ranges than the pre-loader takes: %s" % ranges)
        ranges += [(0, 0)] * (PRELOADER_FILL_RANGES - len(ranges))
        struct.pack_into("<IIIII", blob, 8, c.load, flags, case.get("machine_number", 0xFFFFFFFF), r2 or 0,
                         FILL_PATTERN)
        struct.pack_into("<%dI" % (2 * PRELOADER_FILL_RANGES), blob, 28, *[a for r in ranges for a in r])
        struct.pack_into("<II7II", blob, 60, sctlr_set, sctlr_clear,
                         *[HYP_SEEDS[k] for k in ("hcr", "hcptr", "hstr", "hdcr", "hsctlr", "vpidr", "vmpidr")],
                         ENTRY_MODES[case["entry_mode"]] if "entry_mode" in case else 0)
        preloader = self.path("preloader.bin")
        open(preloader, "wb").write(blob)
        if case.get("preloader_at") is None:
            args += ["-kernel", preloader]
        else:
            args += ["-device", "loader,file=%s,addr=0x%x,cpu-num=0,force-raw=on" % (preloader, base)]
        return args + ["-device", "loader,file=%s,addr=0x%x,force-raw=on" % (image, c.load)]

    def copied(self):
        """Whether the case expects a relocated copy: where `moved` looks, or at `copy_at`."""
        return self.case.get("moved") or "copy_at" in self.case

    def fill_ranges(self, c, facts, protected):
        """The page-table room below the kernel and the work areas of the image and of its copy, less the
        protected (start, end) ranges, as 16-byte aligned (start, end) pairs below 4 GiB (a work area may run
        past it)."""
        wanted = [(c.kernel - PAGE_TABLE_ROOM, c.kernel),
                  (c.load + facts["loaded_end"], c.load + facts["heap_end"])]
        if self.copied():
            offset = c.copy_offset(1 if self.case.get("copy_shifted") else 0)
            wanted.append((c.load + facts["zero_start"] + offset, c.load + facts["heap_end"] + offset))
        wanted = [(start, min(end, ADDRESS_SPACE_END - 16)) for start, end in wanted]
        for low, high in (p for p in protected if p is not None):
            wanted = [piece for start, end in wanted
                      for piece in ((start, min(end, low)), (max(start, high), end))]
        return sorted(((start + 15) & ~15, end & ~15) for start, end in wanted if (start + 15) & ~15 < end & ~15)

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
        if "given" in case and not case["given"][1](c):
            raise CaseFailure("the case no longer sets up what it tests: %s" % case["given"][0])
        self.command = self.build_command(image, c, facts)
        if "calls" in case or case.get("decoding_status"):
            self.command += self.call_trace_arguments(c, facts)
        if "dtb_at" in case:
            facts["loader_tree"] = open(self.path("tree.dtb"), "rb").read()
        elif case.get("tree_intact"):
            facts["loader_tree"] = self.loader_tree()
        status = self.run_qemu(self.command, value_of(case["halt"], c) if "halt" in case else None)

        if "halt" in case:
            serial = self.read(self.serial_path)
            halt = value_of(case["halt"], c)
            if halt not in serial:
                raise CaseFailure("UART output lacks the halt message %r" % halt)
            if case.get("halt_alone") and serial != halt:
                raise CaseFailure("the UART shows more than the halt message: %r" % serial)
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

        if "preloader_exception" in r:
            raise CaseFailure("the image took an exception to the pre-loader's vectors: %s (QEMU exit status %s)"
                              % (r["preloader_exception"], status))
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
        if case["loader"] == "preloader" and mode != "hyp":
            # The A bit as the pre-loader left it (QEMU's reset state masks asynchronous aborts).
            if bool(cpsr & PSR_A) == bool(case.get("unmask_aborts")):
                problems.append("cpsr %s: the A bit is not as the loader left it" % r.get("cpsr"))
        if self.semihosting_args:
            # The zero area held FILL_PATTERN before the image ran.
            expect("cleared_dirty_words", hexword(0))
        if mode == "hyp" and not case["image"].startswith("kernel-"):
            self.check_hyp_registers(r, problems, case["loader"] == "preloader")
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
            start = case.get("initrd_at", c.ram + min(c.ram_size // 2, 128 * MiB))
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
        if case.get("decoding_status"):
            self.check_decoding_status(c, problems)
        if problems:
            raise CaseFailure("; ".join(problems))

    def check_decoding_status(self, c, problems):
        """The status the decoder ran with, from QEMU's log at its entry: SVC mode with IRQ and FIQ masked, and
        asynchronous aborts masked too when the image was entered in HYP mode (the kernel, entered in HYP mode
        again, cannot show it); otherwise the A bit as the pre-loader left it, or unchecked after another
        loader."""
        statuses = call_trace.decoding_statuses(self.path("calls.log"), self.call_names, c.kernel)
        if not statuses:
            problems.append("decoding status: no entry of %s in QEMU's log" % call_trace.DECODER)
        case = self.case
        checked, masks = PSR_I | PSR_F | PSR_A, PSR_I | PSR_F | PSR_A
        if case.get("mode") != "hyp":
            if case["loader"] != "preloader":
                checked, masks = PSR_I | PSR_F, PSR_I | PSR_F
            elif case.get("unmask_aborts"):
                masks = PSR_I | PSR_F
        for status in statuses:
            if status & PSR_MODE_MASK != ENTRY_MODES["svc"] or status & checked != masks:
                problems.append("decoding status 0x%08x: expected SVC mode with A, I, F = %s" % (
                    status, "".join("1" if masks & bit else "0" if checked & bit else "?"
                                    for bit in (PSR_A, PSR_I, PSR_F))))

    @staticmethod
    def check_hyp_registers(r, problems, seeded):
        """What the HYP stub must have left, whatever the loader set before (`seeded`: HYP_SEEDS): no traps,
        HSCTLR reset (the kernel was entered through slot 0x14 from SVC mode), only the HPMN field of HDCR kept,
        the real MIDR and MPIDR for the non-HYP modes, the SVC-mode SCTLR fixed up, and with the GIC
        system-register interface ICC_HSRE enabled and ICH_HCR clear."""
        def word(key):
            value = r.get(key)
            if value is None:
                problems.append("%s: missing from the report" % key)
                return 0
            return int(value, 16)

        def bad(key, value, why):
            problems.append("%s %s: %s" % (key, "0x%08x" % value, why))

        for key in ("hcr", "hcptr", "hstr", "hsctlr"):  # QEMU's models read no bit of them as one
            if word(key):
                bad(key, word(key), "not reset")
        hdcr_kept = HYP_SEEDS["hdcr"] & HDCR_HPMN_MASK if seeded else None
        hdcr = word("hdcr")
        if hdcr & ~HDCR_HPMN_MASK or (hdcr_kept is not None and hdcr != hdcr_kept):
            bad("hdcr", hdcr, "expected only the HPMN field kept")
        for virtual, real in (("vpidr", "midr"), ("vmpidr", "mpidr")):
            if word(virtual) != word(real):
                bad(virtual, word(virtual), "differs from %s %s" % (real, r.get(real)))
        sctlr = word("svc_sctlr")
        if not sctlr & SCTLR_CP15BEN or sctlr & (SCTLR_WXN | SCTLR_UWXN):
            bad("svc_sctlr", sctlr, "expected CP15BEN set, WXN and UWXN clear")
        if "icc_hsre" in r:
            if word("icc_hsre") & ICC_HSRE_SRE_ENABLE != ICC_HSRE_SRE_ENABLE:
                bad("icc_hsre", word("icc_hsre"), "SRE and Enable not both set")
            if word("ich_hcr"):
                bad("ich_hcr", word("ich_hcr"), "not cleared")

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
