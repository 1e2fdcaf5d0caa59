// The file format of the boot image: the header words that classic boot loaders read, the PE/COFF header
// that makes the same file a 32-bit ARM EFI application, the layout table, the work area after the loaded
// data and the ten words of link_address_table.
//
// The image is linked at address 0: file offsets, link addresses and PE relative virtual addresses are the
// same numbers. All words are little-endian.
//
// The offsets are plain integer constants so that the assembly that writes the header (image/header.S) and
// the C++ that reads it (the image checker, the tests) use the same numbers; in C++ the structs below are
// checked against them, field by field, for the 32-bit ARM layout.
#ifndef TOVAK_IMAGE_BOOT_IMAGE_FORMAT_H
#define TOVAK_IMAGE_BOOT_IMAGE_FORMAT_H

#include "decompressor/runtime_layout.h"

// ---- The first 4 KiB: executable "MZ" words, boot_header, pe_coff_header ----------------------------------
#define IMAGE_HEADER_SIZE 0x1000            // SizeOfHeaders; the code starts here with boot_start
#define IMAGE_MZ_WORD 0xE2255A4D            // "MZ" completed to eor r5, r5, #0x4D000 (twice: they cancel)
#define IMAGE_ARM_NOP 0xE1A00000            // mov r0, r0
#define IMAGE_ARM_NOP_HINT 0xE320F000       // nop (ARMv6K and later hint space)
#define IMAGE_BRANCH_TO_START 0xEA0003F6    // b 0x1000, as it is encoded at offset 0x20
#define IMAGE_BRANCH_OFFSET 0x020
#define BOOT_HEADER_OFFSET 0x024            // first word of boot_header
#define BOOT_HEADER_MAGIC 0x016F2818
#define BOOT_HEADER_BYTE_ORDER 0x04030201
#define BOOT_HEADER_LAYOUT_MARKER 0x45454545
#define PE_HEADER_OFFSET 0x040
#define PE_TRAILING_NOPS_OFFSET 0x138       // two IMAGE_ARM_NOP_HINT words after the section table
#define PE_HEADER_END 0x140                 // zero bytes from here up to IMAGE_HEADER_SIZE

// PE/COFF values of this image (UEFI, 32-bit ARM).
#define PE_MACHINE_ARMNT 0x01C2             // ARM with mixed ARM and Thumb code
#define PE_SECTION_COUNT 2
#define PE_OPTIONAL_HEADER_SIZE 0x90
#define PE_CHARACTERISTICS 0x0306           // executable, line numbers stripped, 32-bit, debug stripped
#define PE_OPTIONAL_MAGIC_PE32 0x010B
#define PE_LINKER_VERSION_MAJOR 0x02
#define PE_LINKER_VERSION_MINOR 0x14
#define PE_SECTION_ALIGNMENT 0x1000
#define PE_FILE_ALIGNMENT 0x200
#define PE_IMAGE_VERSION_MAJOR 3
#define PE_SUBSYSTEM_EFI_APPLICATION 10
#define PE_DATA_DIRECTORY_COUNT 6           // export, import, resource, exception, certificate, relocation
#define PE_TEXT_CHARACTERISTICS 0x60000020  // code, execute, read
#define PE_DATA_CHARACTERISTICS 0xC0000040  // initialised data, read, write

// ---- layout_table: records of (word count, tag, values), then a zero word ---------------------------------
#define LAYOUT_RECORD_WORDS 6
#define LAYOUT_TAG_WORD 0x58504F51          // the bytes "QOPX"
// Word 2: offset of payload_size_word. Word 3: offset of the first byte of kernel_payload (the XZ stream),
// so that a loader can find the compressed kernel; the stream is the bytes from there up to word 2.
#define KERNEL_ADDRESS_OFFSET 0x8000        // kernel_address_offset: kernel_address = memory base + this
// Word 5 is heap_size, DECOMPRESSOR_HEAP_SIZE.

// ---- decompressor_work_area, directly after the loaded data ------------------------------------------------
// zero_area (ZERO_AREA_SIZE bytes, its fields at ZERO_AREA_*), then boot_stack, then the heap
// (DECOMPRESSOR_HEAP_SIZE). The words of link_address_table are LINK_* (decompressor/runtime_layout.h).
#define BOOT_STACK_SIZE 0x1000

// The largest decoded kernel: the UEFI road reserves 32 MiB from 0x3000 above a 2 MiB-aligned base and enters
// the kernel at base + 0x8000, so 32 MiB less 20 KiB remain; nothing checks this at boot.
#define KERNEL_SIZE_LIMIT 33533952

#if !defined(__ASSEMBLER__)
#include <stddef.h>
#include <stdint.h>

namespace boot_image {

struct boot_header {
    uint32_t magic;           // BOOT_HEADER_MAGIC
    uint32_t start_address;   // link address of offset 0: 0
    uint32_t end_address;     // end of the loaded data: the file length
    uint32_t byte_order;      // BOOT_HEADER_BYTE_ORDER
    uint32_t layout_marker;   // BOOT_HEADER_LAYOUT_MARKER: the next word locates layout_table
    uint32_t layout_table_offset;
    uint32_t pe_header_offset;  // PE_HEADER_OFFSET
};
static_assert(sizeof(boot_header) == PE_HEADER_OFFSET - BOOT_HEADER_OFFSET);
static_assert(offsetof(boot_header, end_address) == 0x02C - BOOT_HEADER_OFFSET);
static_assert(offsetof(boot_header, layout_table_offset) == 0x038 - BOOT_HEADER_OFFSET);

struct pe_data_directory {
    uint32_t VirtualAddress;
    uint32_t Size;
};
static_assert(sizeof(pe_data_directory) == 8);

struct pe_section_header {
    char Name[8];
    uint32_t VirtualSize;
    uint32_t VirtualAddress;
    uint32_t SizeOfRawData;
    uint32_t PointerToRawData;
    uint32_t PointerToRelocations;
    uint32_t PointerToLinenumbers;
    uint16_t NumberOfRelocations;
    uint16_t NumberOfLinenumbers;
    uint32_t Characteristics;
};
static_assert(sizeof(pe_section_header) == 40);
static_assert(offsetof(pe_section_header, Characteristics) == 36);

// Signature, file header, PE32 optional header with six data directories, and the two section headers.
struct pe_coff_header {
    char Signature[4];  // "PE\0\0"
    // File header.
    uint16_t Machine;
    uint16_t NumberOfSections;
    uint32_t TimeDateStamp;
    uint32_t PointerToSymbolTable;
    uint32_t NumberOfSymbols;
    uint16_t SizeOfOptionalHeader;
    uint16_t Characteristics;
    // Optional header (PE32).
    uint16_t Magic;
    uint8_t MajorLinkerVersion;
    uint8_t MinorLinkerVersion;
    uint32_t SizeOfCode;
    uint32_t SizeOfInitializedData;
    uint32_t SizeOfUninitializedData;
    uint32_t AddressOfEntryPoint;
    uint32_t BaseOfCode;
    uint32_t BaseOfData;
    uint32_t ImageBase;
    uint32_t SectionAlignment;
    uint32_t FileAlignment;
    uint16_t MajorOperatingSystemVersion;
    uint16_t MinorOperatingSystemVersion;
    uint16_t MajorImageVersion;
    uint16_t MinorImageVersion;
    uint16_t MajorSubsystemVersion;
    uint16_t MinorSubsystemVersion;
    uint32_t Win32VersionValue;
    uint32_t SizeOfImage;
    uint32_t SizeOfHeaders;
    uint32_t CheckSum;
    uint16_t Subsystem;
    uint16_t DllCharacteristics;
    uint32_t SizeOfStackReserve;
    uint32_t SizeOfStackCommit;
    uint32_t SizeOfHeapReserve;
    uint32_t SizeOfHeapCommit;
    uint32_t LoaderFlags;
    uint32_t NumberOfRvaAndSizes;
    pe_data_directory DataDirectory[PE_DATA_DIRECTORY_COUNT];
    pe_section_header text;
    pe_section_header data;
};
// Offsets in the file are PE_HEADER_OFFSET + these.
static_assert(offsetof(pe_coff_header, Machine) == 0x044 - PE_HEADER_OFFSET);
static_assert(offsetof(pe_coff_header, SizeOfOptionalHeader) == 0x054 - PE_HEADER_OFFSET);
static_assert(offsetof(pe_coff_header, Magic) == 0x058 - PE_HEADER_OFFSET);
static_assert(offsetof(pe_coff_header, SizeOfCode) == 0x05C - PE_HEADER_OFFSET);
static_assert(offsetof(pe_coff_header, AddressOfEntryPoint) == 0x068 - PE_HEADER_OFFSET);
static_assert(offsetof(pe_coff_header, BaseOfData) == 0x070 - PE_HEADER_OFFSET);
static_assert(offsetof(pe_coff_header, MajorImageVersion) == 0x084 - PE_HEADER_OFFSET);
static_assert(offsetof(pe_coff_header, SizeOfImage) == 0x090 - PE_HEADER_OFFSET);
static_assert(offsetof(pe_coff_header, Subsystem) == 0x09C - PE_HEADER_OFFSET);
static_assert(offsetof(pe_coff_header, LoaderFlags) == 0x0B0 - PE_HEADER_OFFSET);
static_assert(offsetof(pe_coff_header, DataDirectory) == 0x0B8 - PE_HEADER_OFFSET);
static_assert(offsetof(pe_coff_header, text) == 0x0E8 - PE_HEADER_OFFSET);
static_assert(offsetof(pe_coff_header, data) == 0x110 - PE_HEADER_OFFSET);
static_assert(sizeof(pe_coff_header) == PE_TRAILING_NOPS_OFFSET - PE_HEADER_OFFSET);
static_assert(offsetof(pe_coff_header, text) - offsetof(pe_coff_header, Magic) == PE_OPTIONAL_HEADER_SIZE);

struct layout_record {
    uint32_t word_count;              // LAYOUT_RECORD_WORDS
    uint32_t tag;                     // LAYOUT_TAG_WORD
    uint32_t payload_size_word_offset;
    uint32_t payload_offset;          // first byte of kernel_payload
    uint32_t kernel_address_offset;   // KERNEL_ADDRESS_OFFSET
    uint32_t heap_size;               // DECOMPRESSOR_HEAP_SIZE
};
static_assert(sizeof(layout_record) == LAYOUT_RECORD_WORDS * 4);

}  // namespace boot_image

#endif  // !__ASSEMBLER__

#endif  // TOVAK_IMAGE_BOOT_IMAGE_FORMAT_H
