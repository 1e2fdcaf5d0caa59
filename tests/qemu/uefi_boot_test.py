#!/usr/bin/env python3
"""Boots one case of uefi_cases.py: the image as an EFI application under AAVMF32 or U-Boot's bootefi, and
checks what the test kernel reports and the hand-over device tree it dumps.

    uefi_boot_test.py --list                      the case names, one a line
    uefi_boot_test.py --config CONFIG.json CASE   run one case; exit status 0 when it passes

CONFIG.json (written by CMake) gives QEMU, U-Boot, mkenvimage, fdtget, the AAVMF32 files, the images and a work
folder. The QEMU run, its timeout and the report reading are boot_test.py's.
"""
import argparse
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import boot_test  # noqa: E402
import call_trace  # noqa: E402
import secure_boot  # noqa: E402
import uefi_cases  # noqa: E402

from boot_test import MiB, CaseFailure, DTB_MAGIC, SCTLR_M, SCTLR_C  # noqa: E402

UBOOT_LOAD = 0x42000000
CALLER_MAGIC = 0x4C435654
CALLER_HYP_MMU = 1
CALLER_MMU = 2  # the caller's flags: the HYP-mode MMU on (HYP mode), the MMU on (another mode)
CALLER_MODES = {None: 0, "sys": 0x1F}  # the caller's call_mode word: the mode it switches to before the call
CALLER_IMAGE = 0x44000000  # where the caller's cases place the image: above the decoded kernel
CALLER_KERNEL = 0x40208000  # and the kernel address they hand over
KERNEL_ALIGNMENT = 2 * MiB
KERNEL_ADDRESS_OFFSET = 0x8000
BANNER = "EFI stub: Booting Tovak Kernel..."
PSR_MODE_MASK, PSR_MODE_HYP = 0x1F, 0x1A
# Configuration-table GUIDs as the bytes the kernel reports (little-endian first three fields).
PROCESSOR_STATE_GUID = bytes.fromhex("aae479ef3d3c8949b90207a943e550d2")
MEMRESERVE_GUID = bytes.fromhex("c6b08e88de8ef54fa8f09aee5cb977c2")
INITRD_GUID = bytes.fromhex("27e46855fc683d4fac74ca555231cc68")
RANDOM_SEED_GUID = bytes.fromhex("bce5e11ceb7cf24281e58aadf180f57b")
TPM_EVENT_LOG_GUID = bytes.fromhex("b09c79b7a2ec434996671fae07b747fa")
DISPLAY_INFO_GUID = bytes.fromhex("0ac23fe0dc856e40b90e4ab502371d95")
DISPLAY_INFO_VIDEO_TYPE = 0x70
# PCI functions behind bridges: a root port with an RNG device, a root port with a PCI-to-PCI bridge and a
# serial device behind that, and a display on bus 0. QEMU traces every configuration write.
PCI_BRIDGE_DEVICES = ["-device", "pcie-root-port,id=rp0,chassis=1", "-device", "virtio-rng-pci,bus=rp0",
                      "-device", "virtio-gpu-pci", "-device", "pcie-root-port,id=rp1,chassis=2",
                      "-device", "pci-bridge,id=br1,bus=rp1,chassis_nr=3",
                      "-device", "virtio-serial-pci,bus=br1,addr=1", "-trace", "pci_cfg_write"]
PCI_BRIDGES = ("pcie-root-port", "pci-bridge")
PCI_COMMAND_BUS_MASTER = 0x4
INITRD_HARD_REACH = 0x20000000
RNG_SEED_BYTES = 32
# Secure Boot: the firmware's boot manager ends with this line when it started nothing; the stub's message when
# it cannot read "SecureBoot" (never on these firmwares, which have the variable).
BOOT_MANAGER_GAVE_UP = "BdsDxe: No bootable option or device was found."
SECURE_BOOT_UNREADABLE = "EFI stub: ERROR: Could not determine UEFI Secure Boot status."
# The root "model" of the tree in dts/dtb_option.dts and of QEMU's own tree for -M virt.
TREE_MODELS = {"file": "tovak dtb= file", "firmware": "linux,dummy-virt"}
# ("SecureBoot", "SetupMode") for each variable file of a case's secure_boot; both volatile, boot-time and run-time
# variables of one byte.
SECURE_BOOT_VARIABLES = {None: (0, 1), "on": (1, 0), "off": (0, 0)}
VARIABLE_ATTRIBUTES = 0x6
ESCAPE_SEQUENCE = re.compile(r"\x1b\[[0-9;=?]*[A-Za-z]")


def full_case(case):
    c = dict(machine="virt", cpu="cortex-a15", memory=1 << 30, image="large", append=None, mode="svc",
             banner=True, tables=None, cpu_state=None, initrd=None, rng=False, tpm=False,
             display=None, esp_files=None, pci_bridges=None, secure_boot=None, signed=False, boot_disk=False,
             dtb_file=False, calls=False, tree=None, console=(), console_absent=(), refused=None,
             hyp_mmu=False, call_mode=None, call_mmu=False)
    c.update(case)
    c.setdefault("bootargs", c["append"])
    return c


class UefiRun(boot_test.Run):
    def __init__(self, case, config):
        # The classic driver's Run reads its machine table; this one has its own.
        self.case = case
        self.config = config
        self.work = os.path.join(config["work"], case["name"])
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        self.report_path = os.path.join(self.work, "report.txt")
        self.serial_path = os.path.join(self.work, "serial.txt")
        self.command = []
        self.in_asm_run = False

    def qemu_base(self):
        case = self.case
        return [self.config["qemu"], *uefi_cases.MACHINES[case["machine"]], "-cpu", case["cpu"],
                "-m", "%dM" % (case["memory"] // MiB), "-nodefaults", "-display", "none", "-monitor", "none",
                "-net", "none", "-no-reboot", "-serial", "file:" + self.serial_path,
                "-chardev", "file,id=report,path=" + self.report_path,
                "-semihosting-config", "enable=on,target=native,chardev=report"]

    def build_command(self, image, c=None):
        case = self.case
        cmd = self.qemu_base()
        if case["firmware"] == "aavmf":
            variables = self.path("vars.fd")
            keys = secure_boot.TestKeys(self.config, self.path("keys")) if case["secure_boot"] or case["signed"] \
                else None
            if case["secure_boot"] is None:
                shutil.copyfile(self.config["aavmf_vars"], variables)
            else:
                keys.write_variable_file(variables, os.path.getsize(self.config["aavmf_vars"]),
                                         case["secure_boot"] == "on")
            if case["signed"]:
                keys.sign(image, self.path("signed.efi"))
                image = self.path("signed.efi")
            cmd += ["-drive", "if=pflash,format=raw,readonly=on,file=" + self.config["aavmf_code"],
                    "-drive", "if=pflash,format=raw,file=" + variables]
            if case["boot_disk"]:
                cmd += self.boot_disk(image)
            elif case["esp_files"] is None:
                cmd += ["-kernel", image]
                if case["append"] is not None:
                    cmd += ["-append", case["append"]]
            else:
                cmd += self.esp_with_shell_script(image)
            if case["initrd"] is not None and case["esp_files"] is None:  # else the files give the disk
                initrd = self.path("initrd.bin")
                with open(initrd, "wb") as f:
                    f.write(bytes((i * 7 + (i >> 9)) & 0xFF for i in range(case["initrd"])))
                cmd += ["-initrd", initrd]
            if case["dtb_file"]:
                tree = self.path("dtb_option.dtb")
                subprocess.run([self.config["dtc"], "-q", "-I", "dts", "-O", "dtb", "-o", tree,
                                os.path.join(os.path.dirname(os.path.abspath(__file__)), "dts", "dtb_option.dts")],
                               check=True)
                cmd += ["-initrd", tree]
            if case["rng"]:
                cmd += ["-device", "virtio-rng-pci"]
            if case["display"]:
                cmd += ["-device", "ramfb"]
            if case["pci_bridges"] is not None:
                cmd += PCI_BRIDGE_DEVICES
            if case["tpm"]:
                cmd += ["-chardev", "socket,id=chrtpm,path=" + self.path("tpm/socket"),
                        "-tpmdev", "emulator,id=tpm0,chardev=chrtpm", "-device", "tpm-tis-device,tpmdev=tpm0"]
        elif case["firmware"] == "uboot":
            size = os.path.getsize(image)
            env_text = self.path("uboot-env.txt")
            with open(env_text, "w") as f:
                f.write("bootdelay=0\n")
                if case["append"] is not None:
                    f.write("bootargs=%s\n" % case["append"])
                f.write("bootcmd=bootefi 0x%x:0x%x ${fdtcontroladdr}\n" % (UBOOT_LOAD, size))
            env = self.path("uboot-env.bin")
            subprocess.run([self.config["mkenvimage"], "-s", "0x%x" % boot_test.UBOOT_ENV_SIZE, "-o", env,
                            env_text], check=True)
            flash = self.path("pflash1.bin")
            with open(flash, "wb") as f:
                f.write(open(env, "rb").read())
                f.truncate(boot_test.PFLASH_SIZE)
            cmd += ["-bios", self.config["uboot"],
                    "-device", "loader,file=%s,addr=0x%x,force-raw=on" % (image, UBOOT_LOAD),
                    "-drive", "if=pflash,unit=1,format=raw,file=" + flash]
        elif case["firmware"] == "caller":
            blob = bytearray(open(self.config["handover_caller"], "rb").read())
            if struct.unpack_from("<I", blob, 4)[0] != CALLER_MAGIC:
                raise CaseFailure("%s is not the hand-over caller" % self.config["handover_caller"])
            entry = self.image_symbol(case["image"], "uefi_handover_entry")
            struct.pack_into("<III7II", blob, 8, CALLER_IMAGE + entry, CALLER_KERNEL,
                             (CALLER_HYP_MMU if case["hyp_mmu"] else 0) | (CALLER_MMU if case["call_mmu"] else 0),
                             *[boot_test.HYP_SEEDS[k] for k in ("hcr", "hcptr", "hstr", "hdcr", "hsctlr", "vpidr",
                                                                "vmpidr")],
                             CALLER_MODES[case["call_mode"]])
            caller = self.path("caller.bin")
            open(caller, "wb").write(blob)
            cmd += ["-kernel", caller, "-device", "loader,file=%s,addr=0x%x,force-raw=on" % (image, CALLER_IMAGE)]
            if self.in_asm_run:
                # QEMU lets the SPSR be written and read in System mode, which has none: its log of all the code
                # that ran shows whether the image touched it (a run of its own, as the cache calls' log below
                # is filtered by address).
                cmd += ["-d", "in_asm", "-D", self.path("in_asm.log")]
                return cmd
            # The image runs where it was placed on this road: its cache calls are logged there.
            self.call_names = {CALLER_IMAGE + self.image_symbol(case["image"], name): name
                               for name in call_trace.ENTRIES}
            cmd += call_trace.qemu_arguments(list(self.call_names) + [CALLER_KERNEL], self.path("calls.log"))
        else:
            raise CaseFailure("unknown firmware %r" % case["firmware"])
        return cmd

    def esp_with_shell_script(self, image):
        """A FAT volume with the image as \\tovak.efi, the case's files and a startup.nsh with which the firmware's
        shell starts the image from that volume with the case's command line."""
        esp = self.path("esp")
        os.makedirs(esp)
        shutil.copyfile(image, os.path.join(esp, "tovak.efi"))
        for seed, (name, size) in enumerate(self.case["esp_files"].items()):
            path = os.path.join(esp, *name.split("/"))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(bytes((seed + i * 7 + (i >> 9)) & 0xFF for i in range(size)))
        with open(os.path.join(esp, "startup.nsh"), "w", newline="") as f:
            f.write("fs0:\r\n\\tovak.efi %s\r\n" % (self.case["append"] or ""))
        return ["-drive", "file=fat:rw:%s,format=raw,if=none,id=esp" % esp, "-device", "virtio-blk-pci,drive=esp",
                "-boot", "menu=on,splash-time=0"]

    def boot_disk(self, image):
        """A FAT volume whose only file is the image as \\EFI\\BOOT\\BOOTARM.EFI: the firmware's boot manager
        starts it as the removable medium's default program, with no command line."""
        folder = self.path("disk/EFI/BOOT")
        os.makedirs(folder)
        shutil.copyfile(image, os.path.join(folder, "BOOTARM.EFI"))
        return ["-drive", "file=fat:rw:%s,format=raw,if=none,id=disk" % self.path("disk"),
                "-device", "virtio-blk-pci,drive=disk", "-boot", "menu=on,splash-time=0"]

    def console_lines(self):
        """The firmware console's lines, without the escape sequences that clear the screen."""
        return ESCAPE_SEQUENCE.sub("", self.read(self.serial_path)).replace("\r\n", "\n").split("\n")

    def image_symbol(self, image_name, name):
        out = subprocess.run(["arm-none-eabi-nm", self.config["elfs"][image_name]], check=True,
                             capture_output=True, text=True).stdout
        for line in out.splitlines():
            parts = line.split()
            if len(parts) == 3 and parts[2] == name:
                return int(parts[0], 16)
        raise CaseFailure("no symbol %s in the image %s" % (name, image_name))

    def handover_calls(self, r, base, kernel, mmu_off):
        """The cache calls of the hand-over road, in order, for the image at base: the clean of the code stretch
        from run_cache_method to the end of the entry, with the caches not deferred; the clean of the device
        tree, deferred when the MMU was off at the call; then, only when it was off, the image's own caches on
        after the zero fill (which follows fixup_link_table); the clean of the decoded kernel and the caches
        off."""
        image = self.case["image"]
        size = boot_test.image_facts(self.config["images"][image], self.config["elfs"][image])["size"]
        tree = int(r.get("r2", "0"), 16)
        own_caches = [("enable_caches", None, None, None)] if mmu_off else []
        return [("clean_invalidate_caches", base + self.image_symbol(image, "run_cache_method"),
                 base + self.image_symbol(image, "uefi_handover_entry_end"), 0),
                ("clean_invalidate_caches", tree, tree + int(r.get("dtb_size", "0"), 16), int(mmu_off)),
                ("fixup_link_table", None, None, None), *own_caches,
                ("clean_invalidate_caches", kernel, kernel + size, 0),
                ("disable_caches", None, None, None)]

    def check_firmware_calls(self, r):
        """The cache calls of the hand-over road under firmware whose HYP-mode MMU is on (U-Boot's bootefi in
        HYP mode). The firmware chose where the image runs; the kernel reported it (HVBAR is the image's
        hyp_kernel_entry_vectors), so the same boot runs again with QEMU's log at the image's cache entries there
        and must place the image at the same address."""
        image = self.case["image"]
        base = int(r.get("hvbar", "0"), 16) - self.image_symbol(image, "hyp_kernel_entry_vectors")
        kernel = int(r.get("entry", "0"), 16)
        names = {base + self.image_symbol(image, name): name for name in call_trace.ENTRIES}
        log = self.path("calls.log")
        self.command += call_trace.qemu_arguments(list(names) + [kernel], log)
        self.run_qemu(self.command, None)
        again = self.report()
        if again.get("hvbar") != r.get("hvbar"):
            raise CaseFailure("the logged boot ran the image elsewhere (HVBAR %s, first %s)" %
                              (again.get("hvbar"), r.get("hvbar")))
        problems = call_trace.problems(call_trace.read_calls(log, names, kernel),
                                       self.handover_calls(r, base, kernel, mmu_off=False))
        if problems:
            raise CaseFailure("; ".join(problems))

    def report_lines(self, key):
        prefix = key + "="
        return [line[len(prefix):] for line in self.read(self.report_path).splitlines() if line.startswith(prefix)]

    def chosen(self, tree, name, kind):
        out = subprocess.run([self.config["fdtget"], "-t", kind, tree, "/chosen", name], capture_output=True,
                             text=True)
        return out.stdout.strip() if out.returncode == 0 else None

    def run(self):
        case = self.case
        image = self.config["images"][case["image"]]
        self.command = self.build_command(image)
        tpm = self.start_tpm() if case["tpm"] else None
        try:
            status = self.run_qemu(self.command, BOOT_MANAGER_GAVE_UP if case["refused"] else None)
        finally:
            if tpm is not None:
                tpm.terminate()
                tpm.wait()
        if case["refused"]:
            self.check_refused()
        else:
            r = self.report()
            if case["call_mode"] == "sys":
                self.in_asm_run = True
                self.run_qemu(self.build_command(image), None)
            self.check(r, status)
            if case["calls"]:
                self.check_firmware_calls(r)

    def check_refused(self):
        """The firmware refused to start the image: its console says so, and neither the stub nor the kernel ran."""
        lines = self.console_lines()
        problems = []
        if self.case["refused"] not in lines:
            problems.append("the firmware console lacks %r" % self.case["refused"])
        if BOOT_MANAGER_GAVE_UP not in lines:
            problems.append("the firmware's boot manager did not give up")
        if any("EFI stub: " in line for line in lines):
            problems.append("the stub ran")
        if self.report():
            problems.append("the kernel ran")
        if problems:
            raise CaseFailure("; ".join(problems))

    def start_tpm(self):
        """A software TPM 2.0 for this run, listening on the socket that the QEMU command names."""
        state = self.path("tpm")
        os.makedirs(state)
        socket = os.path.join(state, "socket")
        tpm = subprocess.Popen([self.config["swtpm"], "socket", "--tpmstate", "dir=" + state, "--ctrl",
                                "type=unixio,path=" + socket, "--tpm2", "--terminate"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            if os.path.exists(socket):
                return tpm
            time.sleep(0.05)
        tpm.terminate()
        tpm.wait()
        raise CaseFailure("swtpm did not open its socket")

    def check(self, r, status):
        case = self.case
        problems = []

        def expect(key, wanted):
            got = r.get(key)
            if got != wanted:
                problems.append("%s: got %s, expected %s" % (key, got, wanted))

        if r.get("kernel") != "tovak-test-kernel" or "end" not in r:
            raise CaseFailure("no complete report from the test kernel (QEMU exit status %s)" % status)
        expect("r0", "0x00000000")
        expect("r1", "0xffffffff")
        expect("mode", case["mode"])
        expect("checksum", "ok")
        expect("dtb_magic", "0x%08x" % DTB_MAGIC)
        if status != 0:
            problems.append("QEMU exit status %s, expected 0" % status)
        control = r.get("hsctlr" if case["mode"] == "hyp" else "sctlr")
        if control is None or int(control, 16) & (SCTLR_M | SCTLR_C):
            problems.append("control register %s: MMU or data cache on at the kernel's entry" % control)
        entry = int(r.get("entry", "0"), 16)
        if entry % KERNEL_ALIGNMENT != KERNEL_ADDRESS_OFFSET:
            problems.append("entry 0x%08x is not a 2 MiB boundary + 0x8000" % entry)
        if case["firmware"] == "caller":
            # The MMU was off at the call: the image turned its own caches on, with its page table 16 KiB below
            # the kernel, after the HYP stub reset the seeded HYP registers. With the HYP-mode MMU on it decoded
            # under the caller's map and cleared HSCTLR.TE itself; with the MMU on in another mode it decoded
            # under the caller's map. In HYP mode it was entered through its kernel-entry vectors.
            expect("entry", "0x%08x" % CALLER_KERNEL)
            if case["call_mode"] == "sys":
                self.check_no_spsr_access(problems)
            if case["call_mmu"]:
                expect("page_table", "none")
            elif case["hyp_mmu"]:
                expect("page_table", "none")
                if int(control or "0", 16) & boot_test.HSCTLR_TE:
                    problems.append("hsctlr %s: exceptions still taken in Thumb state" % control)
            else:
                expect("page_table", "ok")
                expect("page_table_address", "0x%08x" % (CALLER_KERNEL - 0x4000))
                if case["mode"] == "hyp":
                    self.check_hyp_registers(r, problems, True)
            if case["mode"] == "hyp":
                vectors = self.image_symbol(case["image"], "hyp_kernel_entry_vectors")
                expect("hvbar", "0x%08x" % (CALLER_IMAGE + vectors))
            problems += call_trace.problems(call_trace.read_calls(self.path("calls.log"), self.call_names,
                                                                  CALLER_KERNEL),
                                            self.handover_calls(r, CALLER_IMAGE, CALLER_KERNEL,
                                                                mmu_off=not (case["hyp_mmu"] or case["call_mmu"])))
            if problems:
                raise CaseFailure("; ".join(problems))
            return
        # The firmware's MMU was on at the call: decoding ran under its translation and caches, and the image
        # built no page table of its own.
        expect("page_table", "none")

        serial = self.read(self.serial_path)
        if (BANNER in serial) != case["banner"]:
            problems.append("the firmware console %s the banner" % ("lacks" if case["banner"] else "shows"))
        lines = self.console_lines()
        for line in case["console"]:
            if line not in lines:
                problems.append("the firmware console lacks %r" % line)
        for line in (SECURE_BOOT_UNREADABLE,) + tuple(case["console_absent"]):
            if line in lines:
                problems.append("the firmware console shows %r" % line)

        tree = self.path("tree.dtb")
        with open(tree, "wb") as f:
            f.write(bytes.fromhex("".join(self.report_lines("dtb_bytes"))))
        if os.path.getsize(tree) != int(r.get("dtb_size", "0"), 16):
            problems.append("the kernel dumped %d bytes of a %s-byte tree" % (os.path.getsize(tree),
                                                                              r.get("dtb_size")))
        else:
            self.check_chosen(tree, r, problems)
            if case["tree"] is not None:
                out = subprocess.run([self.config["fdtget"], tree, "/", "model"], capture_output=True, text=True)
                if out.stdout.strip() != TREE_MODELS[case["tree"]]:
                    problems.append("the hand-over tree's model %r: not rebuilt from the %s tree" %
                                    (out.stdout.strip(), case["tree"]))
        if case["pci_bridges"] is not None:
            self.check_pci_bridges(problems)
        if case["tables"] == "virtual":
            expect("config_tables", "virtual")
        elif case["tables"] == "physical":
            self.check_tables(problems)
        if problems:
            raise CaseFailure("; ".join(problems))

    def check_chosen(self, tree, r, problems):
        case = self.case
        bootargs = self.chosen(tree, "bootargs", "s")
        if bootargs != case["bootargs"]:
            problems.append("/chosen bootargs %r, expected %r" % (bootargs, case["bootargs"]))
        system_table = self.chosen(tree, "tovak,uefi-system-table", "x")
        if system_table is None or int(system_table.split()[-1], 16) != int(r.get("uefi_system_table", "0"), 16):
            problems.append("/chosen tovak,uefi-system-table %r" % system_table)
        for name in ("tovak,uefi-mmap-start", "tovak,uefi-mmap-size", "tovak,uefi-mmap-desc-size",
                     "tovak,uefi-mmap-desc-ver"):
            value = self.chosen(tree, name, "x")
            if value is None or int(value.split()[-1], 16) == 0:
                problems.append("/chosen %s %r: missing or zero" % (name, value))

    def check_no_spsr_access(self, problems):
        """No instruction of the image that ran (QEMU's in_asm log) reads or writes an SPSR."""
        image_end = CALLER_IMAGE + os.path.getsize(self.config["images"][self.case["image"]])
        ran = 0
        for line in self.read(self.path("in_asm.log")).splitlines():
            address, sep, rest = line.partition(":")
            if not sep or not address.startswith("0x"):
                continue
            try:
                pc = int(address, 16)
            except ValueError:
                continue
            if CALLER_IMAGE <= pc < image_end:
                ran += 1
                if "spsr" in rest:
                    problems.append("the image accessed an SPSR in System mode at 0x%08x:%s" % (pc, rest))
        if ran == 0:
            problems.append("QEMU logged no instruction of the image")

    def check_pci_bridges(self, problems):
        """The last Command value written to each bridge: Bus Master Enable cleared ("quiesced") or kept ("left")."""
        last = {}
        for line in self.read(self.path("qemu.log")).splitlines():
            words = line.split()
            if len(words) == 6 and words[0] == "pci_cfg_write" and words[3] == "@0x4" and words[1] in PCI_BRIDGES:
                last[(words[1], words[2])] = int(words[5], 16)
        if len(last) != 3:
            problems.append("Command writes seen for %d bridges, expected 3" % len(last))
        wanted = self.case["pci_bridges"] == "left"
        for (name, where), command in sorted(last.items()):
            if bool(command & PCI_COMMAND_BUS_MASTER) != wanted:
                problems.append("%s %s: Command 0x%x at the end" % (name, where, command))

    def check_tables(self, problems):
        case = self.case
        tables = {}
        for line in self.report_lines("config_table"):
            data = bytes.fromhex(line)
            tables[data[:16]] = data[16:]
        state = tables.get(PROCESSOR_STATE_GUID, b"")[:16]
        if len(state) != 16:
            problems.append("no CPU-state record among the configuration tables")
        else:
            entry_cpsr, entry_control, exit_cpsr, exit_control = struct.unpack("<4I", state)
            if case["cpu_state"] is not None:
                mode, mmu = case["cpu_state"]
                got_mode = "hyp" if entry_cpsr & PSR_MODE_MASK == PSR_MODE_HYP else "svc"
                if (got_mode, bool(entry_control & 1)) != (mode, mmu):
                    problems.append("CPU-state record at entry: %s, MMU %s" % (got_mode, bool(entry_control & 1)))
            if exit_cpsr & PSR_MODE_MASK != entry_cpsr & PSR_MODE_MASK or exit_control == 0:
                problems.append("CPU-state record at exit: cpsr 0x%08x control 0x%08x" % (exit_cpsr, exit_control))
        # The Secure Boot variables that the stub read, as the firmware's runtime services still give them.
        for name, value in zip(("SecureBoot", "SetupMode"), SECURE_BOOT_VARIABLES[case["secure_boot"]]):
            got = self.report().get("variable_" + name)
            wanted = struct.pack("<III", 0, VARIABLE_ATTRIBUTES, 1).hex() + "%02x" % value
            if got != wanted:
                problems.append("variable %s as the kernel read it: %s, expected %s" % (name, got, wanted))
        if tables.get(MEMRESERVE_GUID, b"")[:16] != bytes(16):
            problems.append("the memory-reservation table is missing or not empty")
        # The random seed: the firmware's 32 RNG bytes when it has an RNG device, no table without one (no
        # RandomSeed variable either).
        seed = tables.get(RANDOM_SEED_GUID)
        if case["rng"]:
            if seed is None or struct.unpack_from("<I", seed)[0] != RNG_SEED_BYTES or seed[4:16] == bytes(12):
                problems.append("random-seed table %s: expected %d RNG bytes" % (seed and seed.hex(), RNG_SEED_BYTES))
        elif seed is not None:
            problems.append("a random-seed table without an RNG device")
        # The TPM event log: a crypto-agile copy that starts with the header event (PCR 0, EV_NO_ACTION).
        log = tables.get(TPM_EVENT_LOG_GUID)
        if case["tpm"]:
            if log is None or struct.unpack_from("<I", log)[0] == 0 or log[4:9] != bytes([0, 0, 0, 0, 2]) or \
                    log[9:16] != bytes([0, 0, 0, 0, 3, 0, 0]):
                problems.append("TPM event-log table %s: expected a format-2 log" % (log and log.hex()))
        elif log is not None:
            problems.append("a TPM event-log table without a TPM")
        # The display info: filled from the chosen graphics output when the firmware has one, else no table.
        display = tables.get(DISPLAY_INFO_GUID)
        if case["display"]:
            if display is None or len(display) < 32 or display[15] != DISPLAY_INFO_VIDEO_TYPE:
                problems.append("display-info table %s: expected a filled record" % (display and display.hex()))
            else:
                # A ramfb mode: 32 bits per pixel, the framebuffer in RAM line after line without padding.
                width, height, depth, base, size = struct.unpack_from("<HHHII", display, 0x12)
                if (width, height) != case["display"] or depth != 32 or base < 0x40000000 or \
                        size != width * height * 4:
                    problems.append("display info %dx%dx%d at 0x%08x, %d bytes: expected the ramfb mode %dx%dx32" %
                                    ((width, height, depth, base, size) + case["display"]))
                self.check_display_record(problems)
        elif display is not None:
            problems.append("a display-info table without a graphics output")
        if case["initrd"] is not None:
            initrd = tables.get(INITRD_GUID)
            if initrd is None:
                problems.append("no initial RAM disk table among the configuration tables")
            else:
                base, size = struct.unpack_from("<II", initrd)
                limit = (int(self.report().get("entry", "0"), 16) & ~0x3FFFFF) + INITRD_HARD_REACH
                if size != case["initrd"] or base + size > limit:
                    problems.append("initial RAM disk at 0x%08x, %d bytes: expected %d bytes below 0x%08x" %
                                    (base, size, case["initrd"], limit))

    def check_display_record(self, problems):
        """The whole display-info record as the kernel reads it, for ramfb's XRGB8888 mode: beyond the mode and
        size above, four bytes a pixel per line, blue at bit 0 and red at bit 16, one page, the framebuffer below
        4 GiB, and zero everywhere else."""
        records = [bytes.fromhex(line) for line in self.report_lines("display_info")]
        if len(records) != 1 or len(records[0]) != 64:
            problems.append("%d display-info records of 64 bytes reported" % len(records))
            return
        r = records[0]
        width, height = struct.unpack_from("<HH", r, 0x12)
        base = struct.unpack_from("<I", r, 0x18)[0]
        expected = bytearray(64)
        expected[0x0F] = DISPLAY_INFO_VIDEO_TYPE
        struct.pack_into("<HHHII", expected, 0x12, width, height, 32, base, width * 4 * height)
        struct.pack_into("<H8B", expected, 0x24, width * 4, 8, 16, 8, 8, 8, 0, 8, 24)
        struct.pack_into("<H", expected, 0x32, 1)
        struct.pack_into("<I", expected, 0x36, 1)
        if r != bytes(expected) or width == 0 or height == 0 or base == 0:
            problems.append("display-info record %s, expected %s" % (r.hex(), bytes(expected).hex()))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--config")
    parser.add_argument("case", nargs="?")
    args = parser.parse_args()
    if args.list:
        for case in uefi_cases.CASES:
            print(case["name"])
        return 0
    cases = {case["name"]: full_case(case) for case in uefi_cases.CASES}
    if args.case not in cases or not args.config:
        parser.error("give --config and one of: " + ", ".join(cases))
    run = UefiRun(cases[args.case], json.load(open(args.config)))
    try:
        run.run()
    except (CaseFailure, subprocess.CalledProcessError, OSError, ValueError) as e:
        print("FAIL %s: %s" % (args.case, e))
        print(run.describe())
        return 1
    print("PASS %s" % args.case)
    return 0


if __name__ == "__main__":
    sys.exit(main())
