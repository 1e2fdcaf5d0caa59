"""The boot cases of the classic road: one table, read by boot_test.py (and listed by CMake, one CTest test each).

A case names a machine (MACHINES: QEMU machine options and where its RAM and UART are), a CPU, the memory size,
the loader that starts the image and from where, the device tree it hands over, and what the test kernel must
report. Addresses that depend on the built image are written as functions of a context `c`:

    c.ram        RAM base of the machine           c.ram_size   memory size in bytes
    c.kernel     the kernel address the case expects (default c.ram + 0x8000)
    c.size       decoded size of the image's kernel (payload_size_word)
    c.fixup      image offset of fixup_link_table  c.stack_top  image offset of the top of boot_stack
    c.length     length of the image file
    c.zero_area_end  image offset of the end of zero_area
    c.early_caches_test  image offset of the early caches-on test
    c.copy(d), c.copy_stack_top(d)  start of a relocated copy and the top of its boot_stack, for caches
                 deferred d (0 or 1); `copy_at` when the case gives it
    c.copy_after_kernel(d)  where the copy starts when nothing of the loader's is in its way
    c.copy_source  where in the image the copy is taken from: relocatable_restart rounded down to 32
    c.tree_end   end of the tree a case places with `dtb_at`

Loaders:
    "qemu"       QEMU's own loader (-kernel): the image at RAM + 0x10000, r1 = 0xFFFFFFFF, r2 = QEMU's tree
                 (or the tree of `dtb`, given with -dtb)
    "uboot"      U-Boot (qemu_arm) with its environment in pflash unit 1: `bootz <load> - <tree>`, the image placed
                 by -device loader; the tree is U-Boot's own or the one of `dtb`
    "preloader"  tests/qemu/preloader.S from QEMU's loader: the image at `load`, entered in `entry_mode` ("svc",
                 "usr", "fiq", "irq", "abt", "und", "sys"; by default the mode QEMU left) with r1 =
                 `machine_number` and r2 = QEMU's tree, or `r2` when given; with `preloader_at`
                 the pre-loader is placed there by QEMU's generic loader instead (RAM from address 0 stays free,
                 no tree of QEMU's: `dtb` is placed at RAM + 16 MiB and passed in r2). It dirties the machine
                 first: the page-table room and the work areas of the image (and of its copy: give `moved`) hold
                 a pattern, which the kernel must not find left in the zero area; in HYP mode the HYP registers
                 and the SVC-mode SCTLR bits that the HYP stub resets hold other values; `sctlr_set` sets more
                 SCTLR bits (SCTLR_A: alignment checking on, as on a board whose MMU is off), `unmask_aborts`
                 clears the CPSR's A bit, which the kernel must find clear too (set otherwise),
                 `unmask_interrupts` clears its I and F bits, which the kernel must find set; `dtb_at` places
                 the tree of `dtb` (padded by `dtb_pad` bytes) there as it is and passes it in r2, `initrd_at`
                 places an initial RAM disk of `initrd` bytes there
    "direct"     the raw test kernel from QEMU's loader, no image (a check of the test kernel itself)

Expectations (defaults in brackets): kernel [c.ram + 0x8000], mode ["svc"], r1 [the loader's], r2 [not checked],
tree_at_r2 [True, but False for the pre-loader with its own r2: the device-tree magic at r2], page_table
[PAGE_TABLE of the CPU: the flags of boot_page_table's cacheable sections, or "none"], moved [not checked] (True
when the image must have moved itself out of the decoded kernel's way, False when it must not; with
copy_shifted=True its copy must start 256 bytes higher than usual), calls [not checked] (a function of the
context giving the image's cache calls in order, from QEMU's log: cache_calls below), checksum ["ok"], status [0], report [{}]
(further lines of the kernel's report, key: exact value, such as what it saw in the device tree), halt (the exact
message on the UART instead of a report, or a function of the context; the image is the test build that sends
its messages to the UART),
tree_intact [False] (QEMU's loader: the kernel's checksum of the tree at r2 must be that of the tree QEMU dumps
for the same command; with `dtb_at` always, against the case's own tree), initrd (QEMU's loader: an initial
RAM disk of this many bytes, given with -initrd, or placed at `initrd_at`, which the kernel must find through
/chosen with every byte intact), copy_at (where a relocated copy must begin when it is not where `moved` looks:
the HYP vector base the kernel reports must lie in it, and the zero area must be cleared there),
decoding_status [False] (the status register at the decoder's entry, from QEMU's log, in the image or in its copy:
SVC mode with IRQ and FIQ masked, and the A bit set when entered in HYP mode, as the pre-loader left it
otherwise), halt_alone [False] (the halt message is all that the UART shows: nothing ran before it, the decoder
neither).

given (a text and a function of the context): what the case's addresses must set up for it to test what it
says; the case fails, naming the text, when they no longer do (when the image's size has moved them).
"""

MiB = 1 << 20
GiB = 1 << 30
SCTLR_A = 1 << 1  # alignment checking

# Per machine: QEMU's -M value, RAM base, the UART that a test build of the image writes to.
MACHINES = {
    "virt": dict(qemu=["-M", "virt"], ram=0x40000000, uart=0x09000000),
    "virt-hyp": dict(qemu=["-M", "virt,virtualization=on"], ram=0x40000000, uart=0x09000000),
    # With a GICv3 the processor announces the GIC system-register interface, which the HYP stub sets up.
    "virt-hyp-gicv3": dict(qemu=["-M", "virt,virtualization=on,gic-version=3"], ram=0x40000000, uart=0x09000000),
    # Boards without a device tree of their own: QEMU's loader hands over ATAGs at RAM + 0x100 and the board's
    # machine number; the image then takes its own address rounded down to 128 MiB as the start of RAM. No test
    # build of the image boots there (no UART).
    "versatilepb": dict(qemu=["-M", "versatilepb"], ram=0x00000000, uart=None),
    "integratorcp": dict(qemu=["-M", "integratorcp"], ram=0x00000000, uart=None),
    "realview-pb-a8": dict(qemu=["-M", "realview-pb-a8"], ram=0x70000000, uart=None),
    "realview-eb-mpcore": dict(qemu=["-M", "realview-eb-mpcore"], ram=0x00000000, uart=None),
    "vexpress-a9": dict(qemu=["-M", "vexpress-a9"], ram=0x60000000, uart=None),
    "raspi0": dict(qemu=["-M", "raspi0"], ram=0x00000000, uart=None),
    "kzm": dict(qemu=["-M", "kzm"], ram=0x80000000, uart=None),
    "mainstone": dict(qemu=["-M", "mainstone"], ram=0xA0000000, uart=None),
    "collie": dict(qemu=["-M", "collie"], ram=0xC0000000, uart=None),
    "cheetah": dict(qemu=["-M", "cheetah"], ram=0x10000000, uart=None),
}

# The flags of boot_page_table's cacheable sections that the row of each processor's on method gives, and
# "none" where the row builds no table (a protection unit): the test kernel checks every entry of the table.
PAGE_TABLE = {
    "cortex-a15": 0x0E, "cortex-a7": 0x0E, "cortex-a8": 0x0E, "cortex-a9": 0x0E, "arm1176": 0x0E,
    "arm11mpcore": 0x0E, "arm1136": 0x1E, "arm1136-r2": 0x1E, "arm926": 0x1E, "arm1026": 0x1E, "arm946": "none",
    "pxa250": 0x1E, "pxa255": 0x1E, "pxa270-c5": 0x1E, "sa1100": 0x1E, "sa1110": 0x1E, "ti925t": 0x1E,
    "max": 0x0E, "cortex-r5": "none", "cortex-r5f": "none",
}

# Images the cases boot (built by tests/qemu/CMakeLists.txt): the test kernel in a normal image, and in the test
# build of the image whose messages reach the UART.
#   "small"  64 KiB kernel      "large"  24 MiB kernel      "large-test-build"  24 MiB kernel, test build
#   "odd"    a kernel of 0xFFFF bytes: its size ends in the byte 0xFF
#   "tiny"   16 KiB kernel: from RAM + 0x8000 it ends below the code of an image at RAM + 0x10000
#   "30m-test-build"      30,000,000-byte kernel, test build
#   "largest-test-build"  a kernel of KERNEL_SIZE_LIMIT bytes (the largest the UEFI road has room for), test build
#   "top-test-build"      0x1F7800-byte kernel: from 0xFFE08000 it ends 2 KiB below 4 GiB, test build
#   "top-edge-test-build" 0x12F000-byte kernel: from 0xFFE08000 it ends just past fixup_link_table of the image
#                         placed with its stack top within 80 KiB of 4 GiB, test build
#   "kernel-small"  the raw 64 KiB test kernel, for "direct"


def cache_calls(moved, deferred):
    """The cache calls of a classic boot, in order (calls=, checked from QEMU's log; tests/qemu/call_trace.py):
    the caches on at once, or after the zero fill (which follows fixup_link_table) when they are deferred; the
    clean of a relocated copy from its start to the top of its boot_stack; the clean of the decoded kernel and
    the caches off."""
    def calls(c):
        enable = [("enable_caches", None, None, None)]
        wanted = [] if deferred else enable
        if moved:
            wanted.append(("clean_invalidate_caches", c.copy(deferred), c.copy_stack_top(deferred), deferred))
        wanted.append(("fixup_link_table", None, None, None))
        if deferred:
            wanted += enable
        return wanted + [("clean_invalidate_caches", c.kernel, c.kernel + c.size, 0),
                         ("disable_caches", None, None, None)]
    return calls


# The early caches-on bound: the caches go on at once unless the code lies below the kernel address and the
# kernel address lies below the end of zero_area + 1 MiB + 16 KiB - 8.
EARLY_CACHES_REACH = 0x103FF8


# decompressor_heap: heap_size above the top of boot_stack.
HEAP_SIZE = 0x10000


def heap_end(c):
    """The end of the image's heap where the image was loaded."""
    return c.load + c.stack_top + HEAP_SIZE


def copy_length(c):
    """The length of a relocated copy with its work area: from where it is taken to the heap's end."""
    return heap_end(c) - c.copy_source


def copy_heap_end(c):
    """The end of the heap of a relocated copy placed right after the decoded kernel, as when nothing of the
    loader's lies in its way."""
    return c.copy_after_kernel(0) + copy_length(c)


def top_no_room(copy):
    """The halt of an image whose copy, from copy(c), would run past 4 GiB with its work area."""
    return lambda c: ("\n\nNo room below 4 GiB for the image copy 0x%08x-0x%08x\n\n -- System halted"
                      % (copy(c), copy(c) + copy_length(c)))


# The stack top of the image within 80 KiB (heap and page-table room) of 4 GiB, its heap ending below it.
TOP_STACK_NEAR_4G = ("the stack top within 80 KiB of 4 GiB, the heap below it",
                     lambda c: 4 * GiB - 0x14000 < c.load + c.stack_top <= 4 * GiB - HEAP_SIZE)


def qemu_dtb_address(c):
    # QEMU's loader puts its tree at RAM + min(RAM / 2, 128 MiB).
    return c.ram + min(c.ram_size // 2, 128 * MiB)


CASES = [
    # QEMU's own loader: the image lies at RAM + 0x10000, below the end of the decoded kernel, and must move;
    # its tree, far from the kernel and the copy, arrives as QEMU wrote it.
    dict(name="qemu-a15-512M", machine="virt", cpu="cortex-a15", memory=512 * MiB, loader="qemu", image="large",
         moved=True, r2=qemu_dtb_address, tree_intact=True),
    dict(name="qemu-a15-3G", machine="virt", cpu="cortex-a15", memory=3 * GiB, loader="qemu", image="small",
         moved=True, r2=qemu_dtb_address, report={"memory0_reg": "000000004000000000000000c0000000"}),
    dict(name="qemu-a7-1G", machine="virt", cpu="cortex-a7", memory=1 * GiB, loader="qemu", image="large",
         moved=True, r2=qemu_dtb_address),
    dict(name="qemu-a7-2G", machine="virt", cpu="cortex-a7", memory=2 * GiB, loader="qemu", image="small",
         moved=True, r2=qemu_dtb_address),
    # A kernel that ends below the image's fixup_link_table even from QEMU's load address: the image stays.
    dict(name="qemu-tiny-kernel-stays", machine="virt", cpu="cortex-a15", memory=1 * GiB, loader="qemu",
         image="tiny", moved=False, r2=qemu_dtb_address),
    # QEMU's loader with little RAM: its tree (at RAM + 32 MiB with 64 MiB, RAM + 48 MiB with 96 MiB), and the
    # initial RAM disk it puts there instead with the tree after it, lie where the image's copy would go, or where
    # the decoded kernel goes. The copy moves past them, or the boot halts naming both ranges.
    dict(name="qemu-64M-tree-above-kernel", machine="virt", cpu="cortex-a15", memory=64 * MiB, loader="qemu",
         image="30m-test-build", r2=qemu_dtb_address, tree_intact=True),
    # In HYP mode: the HYP vectors follow the copy to where it goes, past QEMU's 1 MiB tree.
    dict(name="qemu-96M-hyp-tree-above-kernel", machine="virt-hyp", cpu="cortex-a7", memory=96 * MiB,
         loader="qemu", image="largest-test-build", mode="hyp", r2=qemu_dtb_address, tree_intact=True,
         copy_at=lambda c: qemu_dtb_address(c) + MiB),
    # The copy would end inside the initial RAM disk, clear of the tree after it; past the disk it meets the tree.
    dict(name="qemu-96M-initrd-above-kernel", machine="virt", cpu="cortex-a15", memory=96 * MiB, loader="qemu",
         image="largest-test-build", initrd=4 * MiB + 5, tree_intact=True),
    dict(name="qemu-64M-kernel-over-tree", machine="virt", cpu="cortex-a15", memory=64 * MiB, loader="qemu",
         image="largest-test-build",
         halt="\n\nKernel and page table 0x40004000-0x42003000 overlap device tree 0x42000000-0x42100000"
              "\n\n -- System halted"),
    # A 12 KiB initial RAM disk under the kernel's end; the tree after it begins at the kernel's end.
    dict(name="qemu-64M-kernel-over-initrd", machine="virt", cpu="cortex-a15", memory=64 * MiB, loader="qemu",
         image="largest-test-build", initrd=0x3000,
         halt="\n\nKernel and page table 0x40004000-0x42003000 overlap initrd 0x42000000-0x42003000"
              "\n\n -- System halted"),
    # A pre-loader that puts the tree, or the initial RAM disk the tree names, directly after the image file,
    # where the image's zero area and heap lie: the image moves past them although the decoded kernel ends below
    # it. A tree that reaches into boot_stack, which the image runs on from the start, halts the boot.
    # From 0x4002F000 the copy would start below the image and run into it, short of the tree: it starts above.
    *[dict(name="preloader-%s-after-image" % name, machine="virt", cpu="cortex-a15", memory=1 * GiB,
           loader="preloader", image="small", dtb="loader_data.dts", load=load, dtb_at=tree,
           initrd_at=0x41000000, initrd=0x200, copy_at=copy)
      for name, load, tree, copy in (
          ("tree", lambda c: 0x42000000 - c.length, 0x42000000, lambda c: (c.tree_end + 0xFF) & ~0xFF),
          ("initrd", lambda c: 0x41000000 - c.length, 0x43000000, 0x41000200),
          ("tree-kernel-below", 0x4002F000, lambda c: c.load + c.length, lambda c: (c.tree_end + 0xFF) & ~0xFF))],
    dict(name="preloader-tree-after-image-over-stack", machine="virt", cpu="cortex-a15", memory=1 * GiB,
         loader="preloader", image="large-test-build", dtb="memory_1g.dts", dtb_pad=0x1000,
         load=lambda c: 0x42000000 - c.length, dtb_at=0x42000000,
         halt=lambda c: "\n\nBoot stack 0x%08x-0x%08x overlaps device tree 0x42000000-0x%08x\n\n -- System halted"
                        % (c.load + c.zero_area_end, c.load + c.stack_top, c.tree_end)),
    # A tree in the page-table room 16 KiB below the kernel: the boot halts before the page table is written
    # over it (the image lies above the kernel, where the caches go on at once).
    dict(name="preloader-tree-in-page-table-room", machine="virt", cpu="cortex-a15", memory=1 * GiB,
         loader="preloader", image="large-test-build", dtb="memory_1g.dts", load=0x42000000, dtb_at=0x40004000,
         halt=lambda c: "\n\nKernel and page table 0x40004000-0x%08x overlap device tree 0x40004000-0x%08x"
                        "\n\n -- System halted" % (c.kernel + c.size, c.tree_end)),
    # A tree that only the heap of the image's copy would cover, beyond the image's own heap: the copy goes past
    # it (were its heap left out of the test, the copy would land on the tree and move onto itself for ever).
    dict(name="preloader-tree-under-copy-heap", machine="virt", cpu="cortex-a15", memory=1 * GiB,
         loader="preloader", image="small", dtb="memory_1g.dts", load=0x40012000,
         dtb_at=lambda c: copy_heap_end(c) - 0x1000, copy_at=lambda c: (c.tree_end + 0xFF) & ~0xFF, timeout=30),
    # The top 2 MiB of a machine whose RAM ends at the last byte of the address space, where sums of an address
    # and a size carry out of 32 bits. An image that cannot stay where it is and finds no room for its copy below
    # 4 GiB halts before anything is decoded: in the way of a 0x1F7800-byte kernel that ends 2 KiB below 4 GiB
    # from 0xFFE08000, above the kernel address (the copy's start carries) or with its stack top within 80 KiB of
    # 4 GiB (the room above the stack carries); with its heap running past 4 GiB, the kernel far below.
    *[dict(name="preloader-top-%s" % name, machine="virt", cpu="cortex-a15", memory=3 * GiB, loader="preloader",
           image=image, dtb="usable_range_top.dts", kernel=0xFFE08000, load=load, given=given, halt_alone=True,
           halt=top_no_room(copy))
      for name, image, load, copy, given in (
          ("image-above-kernel", "top-test-build", 0xFFE10000, lambda c: c.copy_after_kernel(0),
           ("the copy's start past 4 GiB", lambda c: c.copy_after_kernel(0) > 4 * GiB)),
          ("stack-near-4g", "top-test-build", 0xFFECC000, lambda c: c.copy_after_kernel(0), TOP_STACK_NEAR_4G),
          ("heap-past-4g", "top-edge-test-build", lambda c: (4 * GiB - 0xC000 - c.stack_top) & ~31,
           lambda c: (c.copy_source + 0xFF) & ~0xFF,
           ("the heap past 4 GiB, the kernel below the image",
            lambda c: heap_end(c) > 4 * GiB and c.kernel + c.size <= c.load + c.fixup)))],
    # A kernel that would run past 4 GiB halts before anything else, with the image's address within the room
    # above its stack (the kernel's end carries in the overwrite test) or far below it (the overwrite test has
    # nothing to say: the kernel lies above the work area).
    *[dict(name="preloader-top-kernel-past-4g%s" % name, machine="virt", cpu="cortex-a15", memory=3 * GiB,
           loader="preloader", image="large-test-build", dtb="usable_range_top.dts", kernel=0xFFE08000, load=load,
           given=given, halt_alone=True,
           halt=lambda c: "\n\nKernel 0x%08x-0x%09x runs past 4 GiB\n\n -- System halted"
                          % (c.kernel, c.kernel + c.size))
      for name, load, given in (
          ("", lambda c: (c.kernel - 0x13000 - c.stack_top) & ~31,
           ("the kernel past 4 GiB, its address within the room above the stack",
            lambda c: c.kernel + c.size > 4 * GiB and c.load + c.stack_top + 0x14000 > c.kernel)),
          ("-image-far-below", 0x42000000,
           ("the kernel past 4 GiB, above the image's work area",
            lambda c: c.kernel + c.size > 4 * GiB and c.load + c.stack_top + 0x14000 <= c.kernel)))],
    # Just inside: a smaller kernel that ends just past fixup_link_table of an image whose stack top lies within
    # 80 KiB of 4 GiB: the image moves 2.5 KiB up, its copy's heap ending just below 4 GiB, and boots; and the
    # image with its heap ending at 4 GiB itself, the kernel below it: it stays and boots.
    # (boot_page_table's cacheable window, 256 MiB from 0xFFE00000, wraps to nothing there, so the test kernel
    # cannot tell the table from none: page_table is not checked.)
    dict(name="preloader-top-stack-near-4g-moves", machine="virt", cpu="cortex-a15", memory=3 * GiB,
         loader="preloader", image="top-edge-test-build", dtb="usable_range_top.dts", kernel=0xFFE08000,
         load=lambda c: (c.kernel + c.size - c.fixup - 0x40) & ~31, moved=True,
         page_table=None, calls=cache_calls(moved=True, deferred=False), given=TOP_STACK_NEAR_4G),
    dict(name="preloader-top-heap-at-4g", machine="virt", cpu="cortex-a15", memory=3 * GiB, loader="preloader",
         image="top-edge-test-build", dtb="usable_range_top.dts", kernel=0xFFE08000,
         load=lambda c: 4 * GiB - HEAP_SIZE - c.stack_top, moved=False, page_table=None,
         given=("the heap ending at 4 GiB, the kernel below the image",
                lambda c: heap_end(c) == 4 * GiB and c.kernel + c.size <= c.load + c.fixup)),
    # Entered in HYP mode: the kernel is entered in HYP mode too, with the HYP-mode MMU and data cache off, after
    # the image moved itself (and its HYP vectors) or stayed.
    dict(name="qemu-hyp-a15", machine="virt-hyp", cpu="cortex-a15", memory=1 * GiB, loader="qemu", image="large",
         mode="hyp", moved=True, r2=qemu_dtb_address),
    dict(name="uboot-hyp-a7", machine="virt-hyp", cpu="cortex-a7", memory=1 * GiB, loader="uboot",
         image="small", load=0x42000000, mode="hyp", moved=False),
    # The kernel is entered through hyp_kernel_entry_vectors (the kernel reports HVBAR): in the copy when the
    # image moved, the vector base having followed it. An image entered in HYP mode lies at a multiple of 32.
    dict(name="qemu-hyp-a7-small", machine="virt-hyp", cpu="cortex-a7", memory=1 * GiB, loader="qemu",
         image="small", mode="hyp", moved=True, r2=qemu_dtb_address, calls=cache_calls(moved=True, deferred=False)),
    dict(name="uboot-hyp-a15-kernel-ends-at-fixup", machine="virt-hyp", cpu="cortex-a15", memory=1 * GiB,
         loader="uboot", image="large", mode="hyp", load=lambda c: (c.kernel + c.size - c.fixup + 31) & ~31,
         moved=False),
    dict(name="uboot-hyp-a7-at-kernel-address", machine="virt-hyp", cpu="cortex-a7", memory=1 * GiB,
         loader="uboot", image="large", mode="hyp", load=lambda c: c.kernel, moved=True),
    dict(name="qemu-hyp-gicv3-a15", machine="virt-hyp-gicv3", cpu="cortex-a15", memory=1 * GiB, loader="qemu",
         image="small", mode="hyp", moved=True, r2=qemu_dtb_address),
    # QEMU's "max" processor: an ARMv7 core with every feature QEMU has.
    dict(name="qemu-max", machine="virt", cpu="max", memory=1 * GiB, loader="qemu", image="small", moved=True,
         r2=qemu_dtb_address),
    # A usable range high in RAM: the kernel address lies far above the image's stack, nothing moves.
    dict(name="qemu-usable-range-high", machine="virt", cpu="cortex-a15", memory=1 * GiB, loader="qemu",
         image="small", dtb="usable_range_high.dts", kernel=0x50008000, moved=False,
         report={"chosen_usable_range": "00000000500000000000000010000000"}),

    # U-Boot's bootz from load addresses on each side of both bounds of the overwrite test.
    dict(name="uboot-kernel-ends-at-fixup", machine="virt", cpu="cortex-a15", memory=1 * GiB, loader="uboot",
         image="large", load=lambda c: c.kernel + c.size - c.fixup, moved=False),
    dict(name="uboot-kernel-ends-past-fixup", machine="virt", cpu="cortex-a15", memory=1 * GiB, loader="uboot",
         image="large", load=lambda c: c.kernel + c.size - c.fixup - 4, moved=True),
    dict(name="uboot-kernel-at-stack-bound", machine="virt", cpu="cortex-a7", memory=1 * GiB, loader="uboot",
         image="large", dtb="usable_range_high.dts", kernel=0x50008000,
         load=lambda c: c.kernel - c.stack_top - 0x14000, moved=False),
    dict(name="uboot-kernel-below-stack-bound", machine="virt", cpu="cortex-a7", memory=1 * GiB, loader="uboot",
         image="large", dtb="usable_range_high.dts", kernel=0x50008000,
         load=lambda c: c.kernel - c.stack_top - 0x14000 + 4, moved=True),
    # A kernel size ending in 0xFF: when the image moves with its caches deferred, the flag in bit 0 of the
    # kernel address counts as one more byte and the copy starts 256 bytes higher; with the caches already on
    # it does not.
    dict(name="uboot-odd-size-deferred-caches", machine="virt", cpu="cortex-a15", memory=1 * GiB,
         loader="uboot", image="odd", dtb="usable_range_high.dts", kernel=0x50008000,
         load=lambda c: c.kernel - c.stack_top - 0x14000 + 4, moved=True, copy_shifted=True,
         calls=cache_calls(moved=True, deferred=True)),
    dict(name="qemu-odd-size", machine="virt", cpu="cortex-a15", memory=1 * GiB, loader="qemu", image="odd",
         moved=True, copy_shifted=False),
    dict(name="uboot-at-kernel-address", machine="virt", cpu="cortex-a15", memory=1 * GiB, loader="uboot",
         image="large", load=lambda c: c.kernel, moved=True),
    # Each side of both bounds of the early caches-on test: the kernel address at the bound above the image's
    # zero area, and 4 bytes below it (caches deferred); the test's own code at the kernel address, and 4 bytes
    # below it (deferred, and the image moves with its caches off).
    dict(name="uboot-early-caches-kernel-at-bound", machine="virt", cpu="cortex-a15", memory=1 * GiB,
         loader="uboot", image="small", dtb="usable_range_high.dts", kernel=0x50008000,
         load=lambda c: c.kernel - c.zero_area_end - EARLY_CACHES_REACH, moved=False,
         calls=cache_calls(moved=False, deferred=False)),
    dict(name="uboot-early-caches-kernel-below-bound", machine="virt", cpu="cortex-a15", memory=1 * GiB,
         loader="uboot", image="small", dtb="usable_range_high.dts", kernel=0x50008000,
         load=lambda c: c.kernel - c.zero_area_end - EARLY_CACHES_REACH + 4, moved=False,
         calls=cache_calls(moved=False, deferred=True)),
    dict(name="uboot-early-caches-code-at-kernel", machine="virt", cpu="cortex-a15", memory=1 * GiB,
         loader="uboot", image="small", dtb="usable_range_high.dts", kernel=0x50008000,
         load=lambda c: c.kernel - c.early_caches_test, moved=True, calls=cache_calls(moved=True, deferred=False)),
    dict(name="uboot-early-caches-code-below-kernel", machine="virt", cpu="cortex-a15", memory=1 * GiB,
         loader="uboot", image="small", dtb="usable_range_high.dts", kernel=0x50008000,
         load=lambda c: c.kernel - c.early_caches_test - 4, moved=True, calls=cache_calls(moved=True, deferred=True)),
    # The memory start from device trees made by dtc, on U-Boot (which rewrites the memory node's "reg").
    dict(name="uboot-usable-memory", machine="virt", cpu="cortex-a15", memory=1 * GiB, loader="uboot",
         image="small", dtb="usable_memory.dts", load=0x42000000, kernel=0x44208000,
         report={"memory0_usable": "4410000010000000"}),
    dict(name="uboot-two-cell-usable-memory", machine="virt", cpu="cortex-a15", memory=1 * GiB, loader="uboot",
         image="small", dtb="two_cell_usable_memory.dts", load=0x42000000, kernel=0x46008000),

    # The pre-loader's cases start from a dirty machine: the image's zero area, stack and heap (and its copy's)
    # and the page-table room hold a pattern, which the kernel must not find left in the zero area; in HYP mode
    # every HYP register that the HYP stub resets holds a seed of another value.
    # Entry in user mode: the pre-loader answers the semihosting call that asks for SVC mode.
    dict(name="user-mode-entry", machine="virt", cpu="cortex-a15", memory=1 * GiB, loader="preloader",
         entry_mode="usr", machine_number=0xABC, image="small", load=0x41000000, r1=0xABC, moved=False),
    # No device tree at r2: the memory start is the image's own address rounded down to 128 MiB.
    dict(name="no-device-tree-null", machine="virt", cpu="cortex-a15", memory=1 * GiB, loader="preloader",
         entry_mode="svc", r2=0, image="small", load=0x50000000, kernel=0x50008000, moved=True),
    dict(name="no-device-tree-zeros", machine="virt", cpu="cortex-a7", memory=1 * GiB, loader="preloader",
         entry_mode="svc", r2=0x40200000, image="small", load=0x50000000, kernel=0x50008000, moved=True),
    # The same at an odd multiple of 128 MiB: rounded down to 128 MiB, not to 256 MiB.
    dict(name="no-device-tree-odd-128m", machine="virt", cpu="cortex-a15", memory=1 * GiB, loader="preloader",
         entry_mode="svc", r2=0, image="small", load=0x58000000, kernel=0x58008000, moved=True),
    # HYP mode from the pre-loader's seeds: the image stays (kernel below it) or moves (its own 128 MiB).
    dict(name="preloader-hyp-seeded", machine="virt-hyp", cpu="cortex-a15", memory=1 * GiB, loader="preloader",
         image="small", load=0x41000000, mode="hyp", moved=False),
    dict(name="preloader-hyp-seeded-gicv3-moves", machine="virt-hyp-gicv3", cpu="cortex-a7", memory=1 * GiB,
         loader="preloader", r2=0, image="small", load=0x50000000, kernel=0x50008000, mode="hyp", moved=True),
    # HYP mode with A, I and F clear (QEMU's reset state sets them): the decoding, in SVC mode, runs with all
    # three masked; the image stays, or the decoder runs in its copy.
    *[dict(name="preloader-hyp-unmasked-%s" % name, machine="virt-hyp", cpu=cpu, memory=1 * GiB,
           loader="preloader", unmask_aborts=True, unmask_interrupts=True, image="small", mode="hyp",
           decoding_status=True, **where)
      for name, cpu, where in (
          ("stays", "cortex-a15", dict(load=0x41000000, moved=False)),
          ("moves", "cortex-a7", dict(r2=0, load=0x50000000, kernel=0x50008000, moved=True)))],

    # The A bit stays as the loader left it: clear here (QEMU's reset state has it set).
    dict(name="svc-entry-aborts-unmasked", machine="virt", cpu="cortex-a7", memory=1 * GiB, loader="preloader",
         unmask_aborts=True, image="small", load=0x41000000, moved=False),
    # A loader that leaves IRQ and FIQ unmasked: the kernel finds both masked.
    dict(name="svc-entry-interrupts-unmasked", machine="virt", cpu="cortex-a7", memory=1 * GiB, loader="preloader",
         unmask_interrupts=True, image="small", load=0x41000000, moved=False),
    # Entered in each privileged mode other than SVC and HYP, with A, I and F clear: the kernel is entered in SVC
    # mode with IRQ and FIQ masked and the A bit still clear, and gets r1 and r2 as the loader passed them (in
    # FIQ mode r8-r12 are banked: the pre-loader leaves a seed in the SVC-mode ones).
    *[dict(name="%s-entry" % mode, machine="virt", cpu="cortex-a7", memory=1 * GiB, loader="preloader",
           entry_mode=mode, unmask_aborts=True, unmask_interrupts=True, machine_number=0xF1, r1=0xF1,
           r2=qemu_dtb_address, image="small", load=0x41000000, moved=False)
      for mode in ("fiq", "irq", "abt", "und", "sys")],
    # payload_size_word at each byte offset modulo 4, read with the loader's alignment checking still on (the
    # caches, which clear it, wait for the zero fill: the kernel address lies just above the image's code).
    *[dict(name="size-word-%s" % image, machine="virt", cpu="cortex-a15", memory=1 * GiB, loader="preloader",
           sctlr_set=SCTLR_A, r2=0, image=image, load=0x50000000, kernel=0x50008000, moved=True)
      for image in ("small", "small-shift1", "small-shift2", "small-shift3")],
    # The image at its link address, 0 (QEMU's generic loader starts the pre-loader, so that RAM from 0 is
    # free): the load delta is 0, link_address_table stays as it is, the zero area is still cleared. The tree
    # puts the kernel far enough above the image that it stays. A cortex-a15 there starts in HYP mode.
    *[dict(name="link-address-%s" % cpu, machine="versatilepb", cpu=cpu, memory=128 * MiB, loader="preloader",
           preloader_at=0x100000, machine_number=0x183, dtb="memory_from_2m.dts", image="small", load=0,
           kernel=0x208000, moved=False, mode=mode)
      for cpu, mode in (("cortex-a8", "svc"), ("cortex-a15", "hyp"))],

    # A corrupt payload halts with the decoder's message.
    dict(name="corrupt-payload-data", machine="virt", cpu="cortex-a15", memory=1 * GiB, loader="qemu",
         image="large-test-build", corrupt="payload-middle",
         halt="Uncompressing Tovak...\n\nXZ-compressed data is corrupt\n\n -- System halted"),
    dict(name="corrupt-payload-magic", machine="virt", cpu="cortex-a15", memory=1 * GiB, loader="qemu",
         image="large-test-build", corrupt="payload-magic",
         halt="Uncompressing Tovak...\n\nInput is not in the XZ format (wrong magic bytes)\n\n -- System halted"),

    # The processor matrix: QEMU's loader on a board that hosts each 32-bit processor model, caches on with
    # the methods of the processor's row; the image at RAM + 0x10000 moves out of the kernel's way.
    *[dict(name="cpu-%s-%s" % (machine, cpu), machine=machine, cpu=cpu, memory=memory, loader="qemu",
           image="small", moved=True, tree_at_r2=False, r1=machine_number, r2=lambda c: c.ram + 0x100)
      for machine, cpu, memory, machine_number in (
          ("realview-pb-a8", "cortex-a8", 128 * MiB, 0x769),
          ("vexpress-a9", "cortex-a9", 256 * MiB, 0x8E0),
          ("raspi0", "arm1176", 512 * MiB, 0xC42),
          ("realview-eb-mpcore", "arm11mpcore", 128 * MiB, 0x33B),
          ("kzm", "arm1136", 128 * MiB, 0x6BA),
          ("versatilepb", "arm1136-r2", 128 * MiB, 0x183),
          ("integratorcp", "arm926", 128 * MiB, 0x113),
          ("integratorcp", "arm1026", 128 * MiB, 0x113),
          ("integratorcp", "arm946", 128 * MiB, 0x113),
          ("mainstone", "pxa270-c5", 64 * MiB, 0x196),
          ("versatilepb", "pxa250", 128 * MiB, 0x183),
          ("collie", "sa1110", 512 * MiB, 0x208),
          ("versatilepb", "sa1100", 128 * MiB, 0x183),
          ("cheetah", "ti925t", 32 * MiB, 0x331),
          ("versatilepb", "cortex-r5", 128 * MiB, 0x183))],

    # The test kernel itself, started directly: it reports its entry state and catches a changed byte.
    dict(name="kernel-direct", machine="virt", cpu="cortex-a15", memory=1 * GiB, loader="direct",
         image="kernel-small", kernel=lambda c: c.ram + 0x10000, r2=qemu_dtb_address),
    dict(name="kernel-direct-corrupt", machine="virt", cpu="cortex-a15", memory=1 * GiB, loader="direct",
         image="kernel-small", corrupt="kernel-padding", kernel=lambda c: c.ram + 0x10000, checksum="bad",
         status=1),
    # The test kernel in user mode under the pre-loader: its semihosting calls reach QEMU through the
    # pre-loader's SVC vector.
    dict(name="kernel-user-mode-preloader", machine="virt", cpu="cortex-a7", memory=1 * GiB, loader="preloader",
         entry_mode="usr", machine_number=0x1234, image="kernel-small", load=0x41000000, kernel=0x41000000,
         mode="usr"),
]
