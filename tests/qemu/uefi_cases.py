"""The boot cases of the UEFI road: one table, read by uefi_boot_test.py (and listed by CMake, one CTest test
each, label `uefi`).

A case names the firmware that starts the image as an EFI application, the machine and CPU, the memory size,
the image, the command line, and what the test kernel and the firmware's console must show. Every case expects
the kernel entered at a 2 MiB boundary + 0x8000 with r0 = 0, r1 = 0xFFFFFFFF and r2 = the hand-over device
tree, the MMU and data cache off, its bytes intact, and in the tree's /chosen the system table and the final
memory map ("tovak,uefi-*"), and "bootargs" equal to the command line when there is one.

Firmware:
    "aavmf"   EDK2's AAVMF32 in pflash (CODE read-only, a copy of VARS per run), `-kernel IMAGE -append TEXT`
    "uboot"   U-Boot (qemu_arm) as -bios: `bootefi ADDR:SIZE ${fdtcontroladdr}` with `bootargs` = TEXT, the
              image placed by -device loader at 0x42000000
    "caller"  no firmware: handover_caller.S, started by QEMU's loader with the MMU off (in HYP mode under
              virt-hyp; System mode and the MMU on when the case asks), calls the image at 0x44000000 at its
              uefi_handover_entry with kernel address 0x40208000 and QEMU's device tree, as the stub does at its
              end, after seeding the HYP registers (in HYP mode) with values the image must not leave. Only the entry's part is checked: the kernel's registers and
              mode, the image's own page table, in HYP mode the kernel-entry vectors and the HYP registers, and
              the image's cache calls (call_trace.py): the cleans of its code stretch and of the tree, its caches
              on.

Fields (defaults in brackets): machine ["virt"], cpu ["cortex-a15"], memory [1 GiB], image ["large"], append [None:
no command line], mode ["svc"] (the mode the kernel is entered in), banner [True] (the firmware console shows "EFI
stub: Booting Tovak Kernel..."), tables [None] ("physical": the configuration tables must be readable by the kernel
and hold the CPU-state record and the empty memory-reservation list, and the firmware's runtime services must give
the kernel the "SecureBoot" and "SetupMode" of the case's variable file (see secure_boot below; U-Boot as AAVMF32 in
setup mode); "virtual": the array was moved with the runtime services), cpu_state [None] (mode and MMU state the
CPU-state record must hold at entry, e.g. ("svc", True)), initrd [None] (bytes of an initial RAM disk given with
-initrd: its table must be among the configuration tables, with that size, below the kernel's 4 MiB block + 512
MiB), bootargs [append] (the /chosen "bootargs" expected), rng [False] (AAVMF32 with a virtio RNG device: with
"physical" tables the random-seed table must hold 32 bytes; without one there must be none), tpm [False] (AAVMF32
with a software TPM 2.0: the TPM event-log table must hold a format-2 log; without one there must be none), display
[None] (AAVMF32 with a ramfb device, whose graphics output the stub chooses: the (width, height) of the mode it must
end in; with "physical" tables the display-info record must describe that mode at 32 bits per pixel; without a
display there must be no such table), esp_files [None] (AAVMF32 only: a FAT volume with these files, path: size, and
the image, which the firmware's shell starts from there through startup.nsh with the command line), pci_bridges
[None] (AAVMF32 with PCI functions behind two root ports and a PCI-to-PCI bridge: "quiesced" when the command line
asks for the shutdown, so every bridge's last Command write clears Bus Master Enable; "left" when it does not, so
every bridge keeps it), calls [False] (U-Boot in HYP mode: the boot runs again with QEMU's log at the image's cache
entries, where the first run showed the image (the kernel reports HVBAR), and must show the cleans of the code
stretch and of the tree with the caches not deferred, no caches on of the image's own, the clean of the decoded
kernel and the caches off), hyp_mmu [False] (caller in HYP mode only: the caller turns the HYP-mode MMU on over an
identity map, with HSCTLR.TE set, before the call), call_mmu [False] (caller in another mode only: the caller turns
the MMU and caches on over a flat map before the call; the image then builds no page table and never defers its
caches), call_mode [None] (caller only: "sys" calls the entry in System mode, and QEMU's log of all the code that
ran, in a second run, must show no SPSR access by the image).

Secure Boot (AAVMF32 only; every case also requires that the stub could read "SecureBoot"): secure_boot [None]
(the variable file: None as shipped, so the firmware formats it and is in setup mode, SecureBoot 0 and
SetupMode 1; "on": PK, KEK and db of keys made for the run are enrolled, SecureBoot 1 and SetupMode 0; "off":
the same keys with EDK2's "SecureBootEnable" 0, SecureBoot 0 and SetupMode 0), signed [False] (the image signed
with the run's db key), boot_disk [False] (the image as \\EFI\\BOOT\\BOOTARM.EFI on a FAT volume, started by the
firmware's boot manager with no command line), dtb_file [False] (dts/dtb_option.dts compiled and given as
-initrd, so that the firmware's loader file system holds it as \\initrd for a "dtb=initrd" option), tree [None]
("file" or "firmware": the tree the hand-over tree must be rebuilt from, told by its root "model"), console [()]
and console_absent [()] (whole lines the firmware console must show, and must not show), refused [None] (the
firmware must refuse to start the image, with this console line; neither the stub nor the kernel may run).
"""

MiB = 1 << 20
GiB = 1 << 30

MACHINES = {
    "virt": ["-M", "virt"],
    "virt-hyp": ["-M", "virt,virtualization=on"],
}

CASES = [
    # EDK2: entered in SVC mode with its MMU and caches on; decoding runs under the firmware's mapping.
    dict(name="aavmf-a15", firmware="aavmf", append="console=ttyAMA0 root=/dev/vda2 rw", tables="virtual"),
    dict(name="aavmf-a7-small", firmware="aavmf", cpu="cortex-a7", image="small",
         append="earlycon \"quoted words\" -- tail"),
    # novamap: the runtime services keep their addresses, so the kernel reads the configuration tables.
    dict(name="aavmf-novamap-quiet", firmware="aavmf", append="efi=novamap quiet", banner=False,
         tables="physical", cpu_state=("svc", True)),
    # An initial RAM disk served through LoadFile2; the firmware adds " initrd=initrd" to the command line.
    dict(name="aavmf-initrd-novamap", firmware="aavmf", image="small", append="efi=novamap", initrd=3 * MiB + 5,
         bootargs="efi=novamap initrd=initrd", tables="physical"),
    # The initial RAM disk from "initrd=" files on the volume the image was started from (by the firmware's
    # shell, whose load options begin with the image's own name): a path with backslashes and one with slashes,
    # loaded back to back.
    dict(name="aavmf-initrd-files-novamap", firmware="aavmf", image="small",
         append="efi=novamap initrd=\\boot\\a.img initrd=//boot/b.img",
         bootargs="\\tovak.efi efi=novamap initrd=\\boot\\a.img initrd=//boot/b.img",
         esp_files={"boot/a.img": 1000, "boot/b.img": 5000}, initrd=6000, tables="physical"),
    # An RNG device and a TPM: the random-seed table and the copy of the TPM event log reach the kernel.
    dict(name="aavmf-rng-tpm-novamap", firmware="aavmf", image="small", append="efi=novamap", tables="physical",
         rng=True, tpm=True),
    # A graphics output (ramfb: 640x480, 800x600 current at start, 1024x768): "auto" switches it to its largest
    # mode, and the kernel finds that mode in the display-info record.
    dict(name="aavmf-ramfb-novamap", firmware="aavmf", image="small", append="efi=novamap video=efifb:auto",
         tables="physical", display=(1024, 768)),
    # PCI bus mastering turned off behind the bridges before the exit from boot services, or left alone.
    dict(name="aavmf-pci-quiesce", firmware="aavmf", image="small", append="efi=disable_early_pci_dma",
         pci_bridges="quiesced"),
    dict(name="aavmf-pci-left", firmware="aavmf", image="small", append="efi=no_disable_early_pci_dma",
         pci_bridges="left"),
    # No load options at all: no "bootargs" in /chosen.
    dict(name="aavmf-no-command-line", firmware="aavmf", image="small", append=None),
    dict(name="aavmf-a15-2G", firmware="aavmf", memory=2 * GiB, image="small", append="mem=2G"),
    # Secure Boot on: the signed image runs, and a "dtb=" option is refused; the firmware's tree is used.
    dict(name="aavmf-secure-boot-signed", firmware="aavmf", image="small", secure_boot="on", signed=True,
         append="efi=novamap noinitrd dtb=initrd", bootargs="efi=novamap noinitrd dtb=initrd initrd=initrd",
         dtb_file=True, tree="firmware", tables="physical",
         console=["EFI stub: UEFI Secure Boot is enabled.", "EFI stub: ERROR: Ignoring DTB from command line.",
                  "EFI stub: Using DTB from configuration table"]),
    # The firmware's boot manager starts a signed image from a disk, and refuses the unsigned one.
    dict(name="aavmf-secure-boot-signed-disk", firmware="aavmf", image="small", secure_boot="on", signed=True,
         boot_disk=True, console=["EFI stub: UEFI Secure Boot is enabled."]),
    dict(name="aavmf-secure-boot-unsigned-disk", firmware="aavmf", image="small", secure_boot="on",
         boot_disk=True,
         refused="BdsDxe: failed to load Boot0001 \"UEFI Misc Device\" from PciRoot(0x0)/Pci(0x1,0x0): Access Denied"),
    # Secure Boot off, in setup mode (SetupMode 1) and with keys but switched off (SecureBoot 0 alone): the
    # "dtb=" file is the source of the hand-over tree.
    dict(name="aavmf-dtb-file-setup-mode", firmware="aavmf", image="small",
         append="efi=novamap noinitrd dtb=initrd", bootargs="efi=novamap noinitrd dtb=initrd initrd=initrd",
         dtb_file=True, tree="file", tables="physical", console=["EFI stub: Using DTB from command line"],
         console_absent=["EFI stub: UEFI Secure Boot is enabled.", "EFI stub: ERROR: Ignoring DTB from command line."]),
    dict(name="aavmf-dtb-file-secure-boot-off", firmware="aavmf", image="small", secure_boot="off",
         append="efi=novamap noinitrd dtb=initrd", bootargs="efi=novamap noinitrd dtb=initrd initrd=initrd",
         dtb_file=True, tree="file", tables="physical", console=["EFI stub: Using DTB from command line"],
         console_absent=["EFI stub: UEFI Secure Boot is enabled.", "EFI stub: ERROR: Ignoring DTB from command line."]),
    # U-Boot's UEFI in HYP mode with its HYP MMU on: the kernel is entered in HYP mode through the image's
    # kernel-entry vectors.
    dict(name="uboot-bootefi-hyp", firmware="uboot", machine="virt-hyp", image="small",
         append="console=ttyAMA0 hyp", mode="hyp", calls=True),
    dict(name="uboot-bootefi-hyp-novamap", firmware="uboot", machine="virt-hyp", cpu="cortex-a7", image="large",
         append="efi=novamap", mode="hyp", tables="physical", cpu_state=("hyp", True)),
    # The hand-over entry with the MMU off: in SVC mode the kernel is entered in SVC mode; in HYP mode the
    # entry installs the HYP stub, decodes in SVC mode and enters the kernel in HYP mode.
    dict(name="caller-svc-mmu-off", firmware="caller", image="large"),
    dict(name="caller-hyp-mmu-off", firmware="caller", machine="virt-hyp", image="large", mode="hyp"),
    dict(name="caller-hyp-mmu-off-a7", firmware="caller", machine="virt-hyp", cpu="cortex-a7", image="small",
         mode="hyp"),
    # In HYP mode with the HYP MMU on and HSCTLR.TE set: the entry clears TE, decodes under that map and enters
    # the kernel through slot 0x08 of its kernel-entry vectors.
    dict(name="caller-hyp-mmu-on-thumb-exceptions", firmware="caller", machine="virt-hyp", image="small",
         mode="hyp", hyp_mmu=True),
    # System mode, which has no SPSR: the entry keeps the boot mode without one and the kernel is entered in
    # System mode, after the image's own caches (MMU off) or under the caller's mapping (MMU on).
    dict(name="caller-sys-mmu-off", firmware="caller", image="small", mode="sys", call_mode="sys"),
    dict(name="caller-sys-mmu-on", firmware="caller", image="small", mode="sys", call_mode="sys", call_mmu=True),
]
