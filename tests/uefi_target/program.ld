/* The formatter and console test program: one loadable block, linked at 0 and position independent. The
   zero-initialised data is part of the block, so it is zero wherever the loader puts the program. */
ENTRY(_start)
SECTIONS
{
  . = 0;
  .text : {
    *(.text.start)
    *(.text .text.*)
    *(.rodata .rodata.*)
    *(.data .data.*)
    *(.got .got.*)
    *(.bss .bss.*)
    . = ALIGN(32);
    test_program_end = .;
  }
  /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) }
}
