/* The boot image: one link at address 0, position independent, without relocation records.
 *
 *   0x0000  .image_header: "MZ" words, boot_header, pe_coff_header, zero bytes up to 0x1000
 *   0x1000  code: boot_start first, the start code, the caches-on methods, the contiguous cache stretch
 *           (dispatch and table, off, flush, kernel entry, UEFI hand-over), the HYP stub, everything else
 *           read-only data: layout_table first
 *           kernel_payload: the XZ stream and payload_size_word; zero bytes up to a 4 KiB boundary
 *   data    link_address_table first, the other initialised and zero-initialised globals of the image (the
 *           UEFI stub's), zero bytes up to a multiple of 0x200: the end of the file
 *   after   zero_area, boot_stack, decompressor_heap: decompressor_work_area, not in the file
 *
 * Every value the header words need is a symbol defined here (image_*), so nothing is patched afterwards.
 */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(boot_image_header)

ZERO_AREA_SIZE = 1048;
BOOT_STACK_SIZE = 0x1000;
HEAP_SIZE = 0x10000;

SECTIONS
{
    . = 0;
    .text : {
        FILL(0)
        KEEP(*(.image_header))
        . = 0x1000;
        /* Gaps between the code pieces are no-op instructions (mov r0, r0, 0xE1A00000). The linker writes a
           fill pattern most significant byte first, so the pattern is the instruction's little-endian bytes. */
        FILL(0x0000A0E1)
        KEEP(*(SORT(.text.boot_start*)))
        KEEP(*(SORT(.text.caches_on*)))
        KEEP(*(SORT(.text.cache_stretch.*)))
        /* The HYP stub begins at a multiple of 32 with zero words before it. */
        FILL(0)
        . = ALIGN(32);
        KEEP(*(.text.hyp_stub*))
        FILL(0x0000A0E1)
        *(.text .text.*)
        *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
        FILL(0)
        . = ALIGN(4);
        KEEP(*(.rodata.layout_table))
        *(.rodata .rodata.*)
        KEEP(*(.kernel_payload_shift))
        kernel_payload = .;
        KEEP(*(.kernel_payload))
        kernel_payload_end = .;
        payload_size_word = kernel_payload_end - 4;
        . = ALIGN(0x1000);
        image_code_end = .;
    }

    .data : {
        image_data_start = .;
        KEEP(*(.data.link_address_table))
        *(.data .data.*)
        /* Zero-initialised globals other than the decompressor's are stored: the work area after the file
           belongs to the decompressor alone. */
        *(.bss .bss.* COMMON)
        . = ALIGN(0x200);
        image_loaded_end = .;
    }

    .zero_area image_loaded_end (NOLOAD) : {
        zero_area_start = .;
        KEEP(*(.zero_area))
        . = zero_area_start + ZERO_AREA_SIZE;
        zero_area_end = .;
    }
    .boot_stack zero_area_end (NOLOAD) : {
        . += BOOT_STACK_SIZE;
        boot_stack_top = .;
    }
    decompressor_heap_end = boot_stack_top + HEAP_SIZE;

    image_code_size = image_code_end - 0x1000;
    image_data_raw_size = image_loaded_end - image_data_start;
    /* The declared image reaches over decompressor_heap too: on the UEFI road the firmware then allocates the
       heap with the image, so decoding cannot scribble over memory the firmware or the kernel region owns. */
    image_data_virtual_size = ALIGN(decompressor_heap_end - image_data_start, 0x200);
    image_pe_size = image_data_start + image_data_virtual_size;

    /* Nothing may need a relocation at run time, and nothing runs before boot_start. */
    .got : { *(.got.plt) *(.igot.plt) *(.got) *(.igot) }
    ASSERT(SIZEOF(.got) == 0, "the image may not use a global offset table")
    .init_array : { *(.preinit_array*) *(.init_array*) *(.fini_array*) *(.ctors*) *(.dtors*) }
    ASSERT(SIZEOF(.init_array) == 0, "the image has no static constructors or destructors")

    /DISCARD/ : {
        *(.ARM.exidx*) *(.ARM.extab*) *(.interp) *(.note.*) *(.comment)
    }

    ASSERT(boot_start == 0x1000, "boot_start must begin the code at 0x1000")
    ASSERT(SIZEOF(.zero_area) == ZERO_AREA_SIZE, "zero_area must be exactly 1048 bytes")
}
