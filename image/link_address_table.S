// link_address_table: ten link-time addresses at the start of the data section. The start code adds the load
// offset to each word before the decompressor's other routines run; those routines (the unpack driver, its
// heap, the XZ decoder) read each word by its fixed place (LINK_* of decompressor/runtime_layout.h).
#include "image/boot_image_format.h"

        .section .data.link_address_table, "aw", %progbits
        .balign 4
        .globl link_address_table
link_address_table:
        .word kernel_payload_end                          // 0: just past payload_size_word
        .word zero_area_start + ZERO_AREA_HEAP_NEXT        // 1
        .word kernel_payload                              // 2
        .word zero_area_start + ZERO_AREA_HEAP_LIVE_BLOCKS // 3
        .word zero_area_start + ZERO_AREA_CRC32_TABLE      // 4
        .word zero_area_start + ZERO_AREA_HEAP_END         // 5
        .word halt_with_message                           // 6
        .word zero_area_start + ZERO_AREA_OUTPUT_ADDRESS   // 7
        .word zero_area_start + ZERO_AREA_MACHINE_NUMBER   // 8
        .word zero_area_start + ZERO_AREA_HEAP_START       // 9
        .globl link_address_table_end
link_address_table_end:
        .if link_address_table_end - link_address_table != LINK_ADDRESS_WORDS * 4
        .error "link_address_table size"
        .endif
