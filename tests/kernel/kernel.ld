/* The test kernel: one position-independent blob from address 0, entered at its first byte. */
ENTRY(test_kernel_entry)
SECTIONS
{
  . = 0;
  .text : {
    KEEP(*(.text.entry))
    *(.text .text.*)
    *(.rodata .rodata.*)
    *(.data .data.* .bss .bss.* COMMON)
    . = ALIGN(4);
  }
  /* Position independent without relocation records: nothing may need a global offset table. */
  .got : { *(.got .got.*) }
  ASSERT(SIZEOF(.got) == 0, "the test kernel must not use a global offset table")
  /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*) }
}
