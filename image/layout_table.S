// layout_table: the first read-only data of the image, found by boot loaders through boot_header. One record
// tagged "QOPX", then the zero word that ends the table. No code of the image reads it.
#include "image/boot_image_format.h"

        .section .rodata.layout_table, "a", %progbits
        .balign 4
        .globl layout_table
layout_table:
        .word LAYOUT_RECORD_WORDS
        .word LAYOUT_TAG_WORD                   // "QOPX"
        .word payload_size_word                 // offset of the decoded-size word behind the XZ stream
        .word kernel_payload                    // offset of the XZ stream itself
        .word KERNEL_ADDRESS_OFFSET
        .word DECOMPRESSOR_HEAP_SIZE
        .word 0                                 // end of the table
