// The first 4 KiB of the boot image: the words a classic boot loader executes and reads (boot_header), and
// the PE/COFF header that makes the same file a 32-bit ARM EFI application whose entry is uefi_image_entry.
// Every value that depends on the link comes from a symbol of image/boot_image.ld, so nothing is patched
// after the link. The .org directives make the assembler refuse any field that drifts from its offset.
#include "image/boot_image_format.h"

        .syntax unified
        .arm
        .section .image_header, "ax", %progbits

// Entry from a classic boot loader at offset 0: the two "MZ" words cancel (r5 ^= 0x4D000 twice), six no-ops,
// then the branch to boot_start at offset 0x1000. No register is changed (eor without the s suffix leaves the
// flags alone either).
        .globl boot_image_header
boot_image_header:
        .byte 0x4D, 0x5A, 0x25, 0xE2            // "MZ": eor r5, r5, #0x4D000
        .byte 0x4D, 0x5A, 0x25, 0xE2            // the same again: r5 is back as it came
        .rept 6
        .word IMAGE_ARM_NOP
        .endr
        .org IMAGE_BRANCH_OFFSET
        b       boot_start                      // boot_image.ld pins boot_start at 0x1000

// boot_header: read by boot loaders only.
        .org BOOT_HEADER_OFFSET
        .word BOOT_HEADER_MAGIC
        .word 0                                 // start address: the link address of offset 0
        .word image_loaded_end                  // end address: the file length
        .word BOOT_HEADER_BYTE_ORDER
        .word BOOT_HEADER_LAYOUT_MARKER
        .word layout_table
        .word PE_HEADER_OFFSET

// pe_coff_header.
        .org PE_HEADER_OFFSET
        .ascii "PE\0\0"
        .short PE_MACHINE_ARMNT
        .short PE_SECTION_COUNT
        .word 0                                 // TimeDateStamp
        .word 0                                 // PointerToSymbolTable
        .word 0                                 // NumberOfSymbols
        .short PE_OPTIONAL_HEADER_SIZE
        .short PE_CHARACTERISTICS
pe_optional_header:
        .short PE_OPTIONAL_MAGIC_PE32
        .byte PE_LINKER_VERSION_MAJOR, PE_LINKER_VERSION_MINOR
        .word image_code_size                   // SizeOfCode
        .word image_data_virtual_size           // SizeOfInitializedData
        .word 0                                 // SizeOfUninitializedData
        .word uefi_image_entry                  // AddressOfEntryPoint
        .word IMAGE_HEADER_SIZE                 // BaseOfCode
        .word image_data_start                  // BaseOfData
        .word 0                                 // ImageBase
        .word PE_SECTION_ALIGNMENT
        .word PE_FILE_ALIGNMENT
        .short 0, 0                             // operating-system version
        .short PE_IMAGE_VERSION_MAJOR, 0        // image version
        .short 0, 0                             // subsystem version
        .word 0                                 // Win32VersionValue
        .word image_pe_size                     // SizeOfImage
        .word IMAGE_HEADER_SIZE                 // SizeOfHeaders
        .word 0                                 // CheckSum
        .short PE_SUBSYSTEM_EFI_APPLICATION
        .short 0                                // DllCharacteristics
        .word 0, 0, 0, 0                        // stack and heap reserve and commit
        .word 0                                 // LoaderFlags
        .word PE_DATA_DIRECTORY_COUNT
        .fill PE_DATA_DIRECTORY_COUNT * 2, 4, 0 // no exports, imports, resources, ... and no base relocations
pe_section_table:
        .if pe_section_table - pe_optional_header != PE_OPTIONAL_HEADER_SIZE
        .error "optional header size"
        .endif
        .ascii ".text\0\0\0"
        .word image_code_size                   // VirtualSize
        .word IMAGE_HEADER_SIZE                 // VirtualAddress
        .word image_code_size                   // SizeOfRawData
        .word IMAGE_HEADER_SIZE                 // PointerToRawData
        .word 0, 0                              // no relocations, no line numbers
        .short 0, 0
        .word PE_TEXT_CHARACTERISTICS

        .ascii ".data\0\0\0"
        .word image_data_virtual_size           // VirtualSize: up to the end of decompressor_heap
        .word image_data_start                  // VirtualAddress
        .word image_data_raw_size               // SizeOfRawData
        .word image_data_start                  // PointerToRawData
        .word 0, 0
        .short 0, 0
        .word PE_DATA_CHARACTERISTICS

        .org PE_TRAILING_NOPS_OFFSET
        .word IMAGE_ARM_NOP_HINT, IMAGE_ARM_NOP_HINT
        .org PE_HEADER_END
        // boot_image.ld pads with zero bytes up to IMAGE_HEADER_SIZE.
