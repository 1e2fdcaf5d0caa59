// The image checker's rules (see image_check.h).
#include "tools/image_check.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>

#include "image/boot_image_format.h"
#include "tools/link_map.h"

namespace image_check {
namespace {

// The problems of the check under way (check_boot_image runs one check at a time).
std::vector<std::string> *g_problems = nullptr;

// Works only while check_boot_image has g_problems pointing at its result; outside that span the
// pointer is null.
void problem(const std::string &what) { g_problems->push_back(what); }

// Pads to eight digits, so the text is 10 characters plus the terminator and fits buf.
std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

// Records a mismatch and returns, so one run can report many wrong fields instead of stopping at
// the first.
void expect_eq(const std::string &what, uint32_t got, uint32_t want) {
    if (got != want) problem(what + " is " + hex(got) + ", expected " + hex(want));
}

// Reads outside the bytes give 0 (and the checks that use them fail).
bool fits(const bytes &b, uint64_t off, uint64_t len) { return off <= b.size() && b.size() - off >= len; }

// The top byte is widened to unsigned before the shift, because a promoted int with bit 7 set
// would be shifted into its sign bit. Bytes 4D 5A 00 00 give 0x00005A4D.
uint32_t le32(const bytes &b, uint64_t off) {
    if (!fits(b, off, 4)) return 0;
    return b[off] | (b[off + 1] << 8) | (b[off + 2] << 16) | (uint32_t(b[off + 3]) << 24);
}
uint16_t le16(const bytes &b, uint64_t off) {
    if (!fits(b, off, 2)) return 0;
    return uint16_t(b[off] | (b[off + 1] << 8));
}

// Gives an all-zero T when the struct does not fit in the bytes. memcpy lets off have any
// alignment; the bytes are copied as they stand, so the fields read correctly only on a
// little-endian host.
template <typename T>
T read_struct(const bytes &b, size_t off) {
    T value{};
    if (fits(b, off, sizeof(T))) std::memcpy(&value, b.data() + off, sizeof(T));
    return value;
}

// Covers the half-open range from..to and stops quietly at the end of the file; an empty range
// counts as zero.
bool all_zero(const bytes &b, uint64_t from, uint64_t to) {
    for (uint64_t i = from; i < to && i < b.size(); ++i)
        if (b[i] != 0) return false;
    return true;
}

// The alignment a must be a power of two. With a = 0x200, 0x201 becomes 0x400 and 0x400 stays as
// it is.
uint32_t align_up(uint32_t v, uint32_t a) { return (v + a - 1) & ~(a - 1); }

// What the file alone says; the ELF checks use it.
struct image_facts {
    uint32_t length = 0;
    // Serves both as a file offset and as an address, since check_file requires the two to be
    // equal for both sections.
    uint32_t code_end = 0;     // start of the data section
    uint32_t layout_offset = 0;
    uint32_t size_word_offset = 0;
    uint32_t payload_offset = 0;
    uint32_t entry_point = 0;
    uint32_t size_of_image = 0;
};

image_facts check_file(const bytes &img) {
    using namespace boot_image;
    image_facts f;
    f.length = uint32_t(img.size());
    if (img.size() < IMAGE_HEADER_SIZE + 0x200) {
        problem("file of " + std::to_string(img.size()) + " bytes is too short for a boot image");
        return f;
    }
    expect_eq("word 0x000 (\"MZ\")", le32(img, 0x000), IMAGE_MZ_WORD);
    expect_eq("word 0x004 (\"MZ\" again)", le32(img, 0x004), IMAGE_MZ_WORD);
    for (uint32_t off = 0x008; off < IMAGE_BRANCH_OFFSET; off += 4)
        expect_eq("no-op at " + hex(off), le32(img, off), IMAGE_ARM_NOP);
    expect_eq("branch to boot_start at 0x020", le32(img, IMAGE_BRANCH_OFFSET), IMAGE_BRANCH_TO_START);

    auto bh = read_struct<boot_header>(img, BOOT_HEADER_OFFSET);
    expect_eq("boot_header magic", bh.magic, BOOT_HEADER_MAGIC);
    expect_eq("boot_header start address", bh.start_address, 0);
    expect_eq("boot_header end address (word 0x02C) against the file length", bh.end_address, f.length);
    expect_eq("boot_header byte-order word", bh.byte_order, BOOT_HEADER_BYTE_ORDER);
    expect_eq("boot_header marker", bh.layout_marker, BOOT_HEADER_LAYOUT_MARKER);
    expect_eq("offset of the PE header (word 0x03C)", bh.pe_header_offset, PE_HEADER_OFFSET);
    f.layout_offset = bh.layout_table_offset;

    auto pe = read_struct<pe_coff_header>(img, PE_HEADER_OFFSET);
    if (std::memcmp(pe.Signature, "PE\0\0", 4) != 0) problem("PE signature missing at 0x040");
    expect_eq("Machine", pe.Machine, PE_MACHINE_ARMNT);
    expect_eq("NumberOfSections", pe.NumberOfSections, PE_SECTION_COUNT);
    expect_eq("TimeDateStamp", pe.TimeDateStamp, 0);
    expect_eq("PointerToSymbolTable", pe.PointerToSymbolTable, 0);
    expect_eq("NumberOfSymbols", pe.NumberOfSymbols, 0);
    expect_eq("SizeOfOptionalHeader", pe.SizeOfOptionalHeader, PE_OPTIONAL_HEADER_SIZE);
    expect_eq("Characteristics", pe.Characteristics, PE_CHARACTERISTICS);
    expect_eq("optional header Magic", pe.Magic, PE_OPTIONAL_MAGIC_PE32);
    expect_eq("linker version", pe.MajorLinkerVersion << 8 | pe.MinorLinkerVersion,
              PE_LINKER_VERSION_MAJOR << 8 | PE_LINKER_VERSION_MINOR);
    expect_eq("SizeOfUninitializedData", pe.SizeOfUninitializedData, 0);
    expect_eq("BaseOfCode", pe.BaseOfCode, IMAGE_HEADER_SIZE);
    expect_eq("ImageBase", pe.ImageBase, 0);
    expect_eq("SectionAlignment", pe.SectionAlignment, PE_SECTION_ALIGNMENT);
    expect_eq("FileAlignment", pe.FileAlignment, PE_FILE_ALIGNMENT);
    expect_eq("image version", pe.MajorImageVersion << 16 | pe.MinorImageVersion, PE_IMAGE_VERSION_MAJOR << 16);
    expect_eq("operating-system and subsystem versions",
              pe.MajorOperatingSystemVersion | pe.MinorOperatingSystemVersion | pe.MajorSubsystemVersion |
                  pe.MinorSubsystemVersion | pe.Win32VersionValue,
              0);
    expect_eq("SizeOfHeaders", pe.SizeOfHeaders, IMAGE_HEADER_SIZE);
    expect_eq("CheckSum", pe.CheckSum, 0);
    expect_eq("Subsystem", pe.Subsystem, PE_SUBSYSTEM_EFI_APPLICATION);
    expect_eq("DllCharacteristics", pe.DllCharacteristics, 0);
    expect_eq("stack and heap sizes",
              pe.SizeOfStackReserve | pe.SizeOfStackCommit | pe.SizeOfHeapReserve | pe.SizeOfHeapCommit, 0);
    expect_eq("LoaderFlags", pe.LoaderFlags, 0);
    expect_eq("NumberOfRvaAndSizes", pe.NumberOfRvaAndSizes, PE_DATA_DIRECTORY_COUNT);
    for (int i = 0; i < PE_DATA_DIRECTORY_COUNT; ++i)
        if (pe.DataDirectory[i].VirtualAddress || pe.DataDirectory[i].Size)
            problem("data directory " + std::to_string(i) + " is not empty (no imports or relocations allowed)");

    const auto &text = pe.text;
    const auto &data = pe.data;
    if (std::memcmp(text.Name, ".text\0\0\0", 8) != 0) problem("first section is not \".text\"");
    if (std::memcmp(data.Name, ".data\0\0\0", 8) != 0) problem("second section is not \".data\"");
    if (uint64_t(IMAGE_HEADER_SIZE) + pe.SizeOfCode > img.size()) {
        problem("SizeOfCode " + hex(pe.SizeOfCode) + " reaches past the end of the file");
        return f;
    }
    f.code_end = IMAGE_HEADER_SIZE + pe.SizeOfCode;
    if (pe.SizeOfCode % PE_SECTION_ALIGNMENT) problem("SizeOfCode " + hex(pe.SizeOfCode) + " is not a multiple of 4 KiB");
    expect_eq(".text VirtualSize", text.VirtualSize, pe.SizeOfCode);
    expect_eq(".text SizeOfRawData", text.SizeOfRawData, pe.SizeOfCode);
    expect_eq(".text VirtualAddress", text.VirtualAddress, IMAGE_HEADER_SIZE);
    expect_eq(".text PointerToRawData", text.PointerToRawData, IMAGE_HEADER_SIZE);
    expect_eq(".text Characteristics", text.Characteristics, PE_TEXT_CHARACTERISTICS);
    expect_eq("BaseOfData", pe.BaseOfData, f.code_end);
    expect_eq(".data VirtualAddress", data.VirtualAddress, f.code_end);
    expect_eq(".data PointerToRawData", data.PointerToRawData, f.code_end);
    expect_eq(".data end of raw data against the file length", data.PointerToRawData + data.SizeOfRawData, f.length);
    if (data.SizeOfRawData == 0 || data.SizeOfRawData % PE_FILE_ALIGNMENT)
        problem(".data SizeOfRawData " + hex(data.SizeOfRawData) + " is not a non-zero multiple of 0x200");
    if (data.VirtualSize % PE_FILE_ALIGNMENT) problem(".data VirtualSize is not a multiple of 0x200");
    // The data section's virtual size covers the stored data, zero_area, boot_stack and decompressor_heap, so
    // UEFI firmware allocates the decompressor's whole work area with the image.
    expect_eq(".data VirtualSize", data.VirtualSize,
              align_up(data.SizeOfRawData + ZERO_AREA_SIZE + BOOT_STACK_SIZE + DECOMPRESSOR_HEAP_SIZE,
                       PE_FILE_ALIGNMENT));
    expect_eq("SizeOfInitializedData", pe.SizeOfInitializedData, data.VirtualSize);
    expect_eq("SizeOfImage", pe.SizeOfImage, data.VirtualAddress + data.VirtualSize);
    expect_eq(".data Characteristics", data.Characteristics, PE_DATA_CHARACTERISTICS);
    for (const auto *s : {&text, &data})
        if (s->PointerToRelocations || s->PointerToLinenumbers || s->NumberOfRelocations || s->NumberOfLinenumbers)
            problem("a section header names relocations or line numbers");
    f.entry_point = pe.AddressOfEntryPoint;
    f.size_of_image = pe.SizeOfImage;
    if (pe.AddressOfEntryPoint < IMAGE_HEADER_SIZE || pe.AddressOfEntryPoint >= f.code_end || (pe.AddressOfEntryPoint & 3))
        problem("AddressOfEntryPoint " + hex(pe.AddressOfEntryPoint) + " is not an ARM instruction in the code");
    expect_eq("no-op at 0x138", le32(img, PE_TRAILING_NOPS_OFFSET), IMAGE_ARM_NOP_HINT);
    expect_eq("no-op at 0x13C", le32(img, PE_TRAILING_NOPS_OFFSET + 4), IMAGE_ARM_NOP_HINT);
    if (!all_zero(img, PE_HEADER_END, IMAGE_HEADER_SIZE)) problem("bytes 0x140 to 0xFFF are not all zero");

    // layout_table and the payload it locates.
    if (f.layout_offset < IMAGE_HEADER_SIZE || uint64_t(f.layout_offset) + 28 > f.code_end || (f.layout_offset & 3)) {
        problem("layout_table offset " + hex(f.layout_offset) + " is not in the code section");
        return f;
    }
    auto rec = read_struct<layout_record>(img, f.layout_offset);
    expect_eq("layout record word count", rec.word_count, LAYOUT_RECORD_WORDS);
    expect_eq("layout record tag", rec.tag, LAYOUT_TAG_WORD);
    expect_eq("layout record kernel_address_offset", rec.kernel_address_offset, KERNEL_ADDRESS_OFFSET);
    expect_eq("layout record heap_size", rec.heap_size, DECOMPRESSOR_HEAP_SIZE);
    expect_eq("word after the layout record", le32(img, f.layout_offset + sizeof(layout_record)), 0);
    f.size_word_offset = rec.payload_size_word_offset;
    f.payload_offset = rec.payload_offset;
    if (f.payload_offset <= f.layout_offset || f.size_word_offset < uint64_t(f.payload_offset) + 12 ||
        uint64_t(f.size_word_offset) + 4 > f.code_end) {
        problem("payload bounds " + hex(f.payload_offset) + ".." + hex(f.size_word_offset) + " are not in the code");
        return f;
    }
    static const uint8_t xz_magic[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
    if (std::memcmp(&img[f.payload_offset], xz_magic, 6) != 0) problem("kernel_payload does not begin an XZ stream");
    if (img[f.size_word_offset - 2] != 'Y' || img[f.size_word_offset - 1] != 'Z')
        problem("the XZ stream does not end just before payload_size_word");
    // Stream flags: check type CRC-32 (1).
    if (img[f.payload_offset + 7] != 0x01) problem("the XZ stream's check is not CRC-32");
    uint32_t decoded = le32(img, f.size_word_offset);
    if (decoded == 0 || decoded > KERNEL_SIZE_LIMIT)
        problem("payload_size_word " + std::to_string(decoded) + " is not a kernel size from 1 to " +
                std::to_string(KERNEL_SIZE_LIMIT));
    if (!all_zero(img, f.size_word_offset + 4, f.code_end))
        problem("the padding after payload_size_word is not all zero");
    return f;
}

// ---- ELF32 little-endian, as arm-none-eabi-ld writes it -------------------------------------------------
struct elf_section {
    std::string name;
    // parse_elf fills these by position, so the order here must match its initializer. The section
    // header's alignment field is left out, which is why the offsets read there jump from 28 to
    // 36.
    uint32_t type, flags, addr, offset, size, link, info, entsize;
};
struct elf_symbol {
    std::string name;
    uint32_t value;
    // A section index, or a reserved value such as SHN_ABS.
    uint16_t shndx;
};
struct elf_file {
    // Kept in file order, so the link and info numbers of a section index this vector directly.
    std::vector<elf_section> sections;
    // Holds unnamed symbols too, because relocation records refer to symbols by their position in
    // the table.
    std::vector<elf_symbol> symbols;
    std::map<std::string, uint32_t> by_name;
};

constexpr uint32_t SHT_SYMTAB = 2, SHT_REL = 9, SHT_RELA = 4, SHT_DYNAMIC = 6, SHT_DYNSYM = 11;
constexpr uint32_t SHF_ALLOC = 2;
constexpr uint16_t SHN_ABS = 0xFFF1;

// Gives nothing when the file header or the section header table is unusable. Damage further in is
// tolerated: names are cut short and symbols outside the file are left out, and the checks in
// check_elf then report what they miss.
std::optional<elf_file> parse_elf(const bytes &b) {
    // An ELF32 file header is 52 bytes; the two 01 bytes mean 32-bit and little-endian. The
    // literal is split after \x7f because E is a hex digit and would otherwise be read as part of
    // the escape.
    if (b.size() < 52 || std::memcmp(b.data(), "\x7f" "ELF\x01\x01", 6) != 0) return std::nullopt;
    elf_file e;
    uint32_t shoff = le32(b, 32);
    uint16_t shentsize = le16(b, 46), shnum = le16(b, 48), shstrndx = le16(b, 50);
    // The last test also refuses a file with no sections, as no index is below a count of 0.
    if (shentsize != 40 || !fits(b, shoff, uint64_t(shnum) * 40) || shstrndx >= shnum) return std::nullopt;
    // Reads a name up to its zero byte, the end of the table or the end of the file, whichever
    // comes first. An index past the table gives an empty name.
    auto str = [&](uint32_t table_off, uint32_t table_size, uint32_t idx) {
        std::string s;
        for (uint64_t i = idx; i < table_size && fits(b, table_off + i, 1) && b[table_off + i]; ++i) s += char(b[table_off + i]);
        return s;
    };
    // Names live in a section whose own header must be read first, so the indexes are collected in
    // this pass and turned into names in the next.
    std::vector<uint32_t> name_idx;
    for (uint16_t i = 0; i < shnum; ++i) {
        size_t o = shoff + i * 40u;
        elf_section s{"", le32(b, o + 4), le32(b, o + 8), le32(b, o + 12), le32(b, o + 16), le32(b, o + 20),
                      le32(b, o + 24), le32(b, o + 28), le32(b, o + 36)};
        name_idx.push_back(le32(b, o));
        e.sections.push_back(s);
    }
    const auto &shstr = e.sections[shstrndx];
    for (uint16_t i = 0; i < shnum; ++i) e.sections[i].name = str(shstr.offset, shstr.size, name_idx[i]);
    for (const auto &s : e.sections) {
        if (s.type != SHT_SYMTAB || s.link >= e.sections.size()) continue;
        const auto &strtab = e.sections[s.link];
        // Each symbol entry takes 16 bytes: name index at 0, value at 4, section index at 14. A
        // partial entry at the end is ignored.
        for (uint64_t o = s.offset; o + 16 <= uint64_t(s.offset) + s.size && fits(b, o, 16); o += 16) {
            elf_symbol sym{str(strtab.offset, strtab.size, le32(b, o)), le32(b, o + 4), le16(b, o + 14)};
            // Names starting with '$' are ARM mapping symbols ($a, $t, $d), which repeat
            // throughout the code and name no single place. For other repeated names emplace keeps
            // the first value.
            if (!sym.name.empty() && sym.name[0] != '$') e.by_name.emplace(sym.name, sym.value);
            e.symbols.push_back(sym);
        }
    }
    return e;
}

// Runs only after check_file found no problem, so the offsets in f are known to lie inside the
// image. It compares them with the link's symbols, then the bytes, the code order and the
// relocations.
void check_elf(const bytes &img, const image_facts &f, const bytes &raw, const elf_file &e) {
    auto sym = [&](const char *name) -> std::optional<uint32_t> {
        auto it = e.by_name.find(name);
        if (it == e.by_name.end()) return std::nullopt;
        return it->second;
    };
    // For symbols that must exist. A missing one is reported and stands as 0, so comparisons that
    // use it may add further problems. Optional symbols are looked up with sym instead.
    auto need = [&](const char *name) -> uint32_t {
        auto v = sym(name);
        if (!v) problem(std::string("symbol ") + name + " missing from the ELF");
        return v.value_or(0);
    };

    expect_eq("boot_start", need("boot_start"), IMAGE_HEADER_SIZE);
    expect_eq("layout_table against boot_header word 0x038", need("layout_table"), f.layout_offset);
    // On ARM the symbol of a Thumb function has bit 0 set; it is cleared because the header holds
    // the plain address.
    expect_eq("AddressOfEntryPoint against uefi_image_entry", f.entry_point, need("uefi_image_entry") & ~1u);
    expect_eq("layout record word 2 against payload_size_word", f.size_word_offset, need("payload_size_word"));
    expect_eq("layout record word 3 against kernel_payload", f.payload_offset, need("kernel_payload"));
    uint32_t data_start = need("link_address_table");
    expect_eq("link_address_table against the start of the data section", data_start, f.code_end);
    // zero_area takes no bytes in the file, so it starts at the address equal to the file length,
    // with boot_stack directly above it.
    uint32_t za = need("zero_area_start");
    expect_eq("zero_area against the end of the loaded data", za, f.length);
    expect_eq("size of zero_area", need("zero_area_end") - za, ZERO_AREA_SIZE);
    expect_eq("top of boot_stack", need("boot_stack_top"), za + ZERO_AREA_SIZE + BOOT_STACK_SIZE);

    // The order is that of the words in link_address_table, so a change to the table must be made
    // here as well.
    const uint32_t want[LINK_ADDRESS_WORDS] = {
        need("kernel_payload_end"),        za + ZERO_AREA_HEAP_NEXT,     need("kernel_payload"),
        za + ZERO_AREA_HEAP_LIVE_BLOCKS,   za + ZERO_AREA_CRC32_TABLE,   za + ZERO_AREA_HEAP_END,
        need("halt_with_message"),         za + ZERO_AREA_OUTPUT_ADDRESS, za + ZERO_AREA_MACHINE_NUMBER,
        za + ZERO_AREA_HEAP_START};
    for (int i = 0; i < LINK_ADDRESS_WORDS; ++i)
        expect_eq("link_address_table word " + std::to_string(i), le32(img, data_start + 4 * i), want[i]);

    // The file is the ELF's loaded sections, byte for byte, from address 0.
    for (const auto &s : e.sections) {
        // Sections that are not loaded (symbols, debug data) and NOBITS sections have no bytes in
        // the image to compare.
        if (!(s.flags & SHF_ALLOC) || s.type == 8 /* NOBITS */ || s.size == 0) continue;
        // The image is indexed by address and the ELF by file offset. Both ranges are tested
        // before memcmp touches them.
        if (!fits(img, s.addr, s.size) || !fits(raw, s.offset, s.size) ||
            std::memcmp(&img[s.addr], &raw[s.offset], s.size) != 0)
            problem("section " + s.name + " differs between the file and the ELF");
    }

    // Code order the start code relies on.
    uint32_t fixup = need("fixup_link_table");
    // Names the link does not define are skipped. One at the same address as fixup_link_table
    // counts as below it.
    for (const char *after : {"enable_caches", "disable_caches", "clean_invalidate_caches", "unpack_payload",
                              "hyp_call_set_vector_base", "hyp_kernel_entry_vectors", "jump_to_kernel",
                              "halt_with_message", "kernel_payload", "link_address_table"})
        if (auto v = sym(after); v && *v <= fixup)
            problem(std::string(after) + " lies below fixup_link_table");
    if (need("relocatable_restart") >= fixup) problem("relocatable_restart does not come before fixup_link_table");
    // These must appear in strictly rising address order. An absent name is skipped and the next
    // is compared with the last one present: without disable_caches, clean_invalidate_caches is
    // compared with cache_method_table.
    const char *stretch[] = {"run_cache_method", "cache_method_table", "disable_caches", "clean_invalidate_caches",
                             "hyp_kernel_entry_vectors", "jump_to_kernel", "jump_to_kernel_from_hyp",
                             "uefi_handover_entry"};
    std::optional<uint32_t> previous;
    const char *previous_name = nullptr;
    for (const char *name : stretch) {
        auto v = sym(name);
        if (!v) continue;
        if (previous && *v <= *previous) problem(std::string(name) + " does not follow " + previous_name);
        // Moves on even after a problem, so one symbol placed too low gives one message and not
        // one for each name after it.
        previous = v;
        previous_name = name;
    }
    // ARM vector base addresses need their low five bits clear.
    for (const char *table : {"hyp_kernel_entry_vectors", "hyp_call_vectors"})
        if (auto v = sym(table); v && (*v & 31)) problem(std::string(table) + " is not 32-byte aligned");

    // Nothing may need fixing at run time.
    uint32_t header_end = IMAGE_HEADER_SIZE;
    // Judges the place where an address is stored, not what it points at. A range named by two
    // symbols counts only if both exist, and its end symbol lies just outside it.
    auto allowed_absolute = [&](uint32_t where) {
        auto in = [&](const char *from, const char *to) {
            auto a = sym(from), b = sym(to);
            return a && b && where >= *a && where < *b;
        };
        if (where < header_end) return true;
        if (where >= f.layout_offset && where < f.layout_offset + sizeof(boot_image::layout_record)) return true;
        if (in("link_address_table", "link_address_table_end")) return true;
        return in("boot_link_words", "boot_link_words_end");
    };
    bool saw_relocations = false;
    for (const auto &s : e.sections) {
        if (s.type == SHT_DYNAMIC || s.type == SHT_DYNSYM || s.type == SHT_RELA ||
            s.name == ".rel.dyn" || s.name == ".rela.dyn" || s.name == ".interp")
            problem("dynamic-linking section " + s.name + " present");
        // A linker may leave an empty table section behind; only one with contents is a problem.
        if ((s.name == ".got" || s.name == ".got.plt") && s.size) problem("global offset table " + s.name + " has entries");
        if (s.type != SHT_REL || s.info >= e.sections.size()) continue;
        const auto &target = e.sections[s.info];
        // Relocations for debug sections and the like do not affect what is loaded.
        if (!(target.flags & SHF_ALLOC)) continue;
        saw_relocations = true;
        for (uint64_t o = s.offset; o + 8 <= uint64_t(s.offset) + s.size && fits(raw, o, 8); o += 8) {
            // In a linked ELF the record's first word is an address, so it can be compared with
            // symbol values and header offsets as it is.
            uint32_t where = le32(raw, o), info = le32(raw, o + 4);
            // The low byte is the type and the upper 24 bits the symbol's index: 0x00001502 is
            // type 2 against symbol 21.
            uint32_t type = info & 0xFF, symbol = info >> 8;
            const elf_symbol *target_sym = symbol < e.symbols.size() ? &e.symbols[symbol] : nullptr;
            switch (type) {
            case 2:   // R_ARM_ABS32
            case 38:  // R_ARM_TARGET1
            case 5: case 6: case 8: case 43: case 44:  // ABS16, ABS12, ABS8, MOVW_ABS_NC, MOVT_ABS
                // An absolute symbol is a plain constant that does not move with the image, so
                // storing it anywhere is allowed.
                if (target_sym && target_sym->shndx == SHN_ABS) break;
                if (!allowed_absolute(where)) {
                    // Section symbols usually have no name, so the message falls back to the
                    // section that holds the target.
                    std::string of = "?";
                    if (target_sym && !target_sym->name.empty())
                        of = target_sym->name;
                    else if (target_sym && target_sym->shndx < e.sections.size())
                        of = "something in " + e.sections[target_sym->shndx].name;
                    problem("absolute address of " + of + " stored at " + hex(where) + " (in " + target.name +
                            "): it would be wrong at any other load address");
                }
                break;
            case 26: case 96: case 97: case 98:  // GOT_BREL, GOT_PREL, GOT_BREL12, GOTOFF12
                problem("global offset table entry used at " + hex(where));
                break;
            // Other types pass, among them the PC-relative ones, which hold at any load address.
            default:
                break;
            }
        }
    }
    // Without records the loop above would find nothing to object to, so their absence is itself a
    // problem.
    if (!saw_relocations) problem("the ELF holds no relocation records: link it with --emit-relocs");
}

// One gap of the link, [from, to), before the input section `before`: zero bytes in the header, before the HYP
// stub and from layout_table on (the read-only data, the padding and the data section); the no-op
// instruction 0xE1A00000, as little-endian words, in every other gap of the code.
void check_gap(const bytes &img, const image_facts &f, uint32_t from, uint32_t to, const std::string &before) {
    const std::string where = "gap " + hex(from) + ".." + hex(to) + " before " + before;
    const bool zero = to <= IMAGE_HEADER_SIZE || to >= f.layout_offset ||
                      before.rfind(".text.hyp_stub", 0) == 0;
    if (zero) {
        for (uint32_t i = from; i < to; ++i)
            if (img[i] != 0) {
                char byte[8];
                std::snprintf(byte, sizeof byte, "0x%02X", img[i]);
                problem(where + " holds the byte " + byte + " at " + hex(i) + ", expected zero bytes");
                return;
            }
        return;
    }
    if ((from | to) & 3) {
        problem(where + " is not whole words, where the code's gaps hold no-op instructions");
        return;
    }
    for (uint32_t off = from; off < to; off += 4)
        if (le32(img, off) != IMAGE_ARM_NOP) {
            problem(where + " holds " + hex(le32(img, off)) + " at " + hex(off) + ", expected the no-op " +
                    hex(IMAGE_ARM_NOP));
            return;
        }
}

// Every byte of the file that no input section of the link (the map's) covers is a gap, and is checked.
void check_gaps(const bytes &img, const image_facts &f, const std::vector<map_section> &sections) {
    std::vector<map_section> placed;
    for (const auto &s : sections)
        if (s.size != 0 && s.address < f.length) placed.push_back(s);
    if (placed.empty()) {
        problem("the link map names no input section of .text or .data");
        return;
    }
    std::stable_sort(placed.begin(), placed.end(),
                     [](const map_section &a, const map_section &b) { return a.address < b.address; });
    uint32_t covered = 0;  // every byte below is in an input section or a checked gap
    for (size_t k = 0; k <= placed.size(); ++k) {
        const bool last = k == placed.size();
        const uint32_t next = last ? f.length : placed[k].address;
        if (next > covered) check_gap(img, f, covered, next, last ? "the end of the file" : placed[k].name);
        if (!last) {
            const uint64_t end = std::min<uint64_t>(uint64_t(next) + placed[k].size, f.length);
            covered = std::max<uint32_t>(covered, uint32_t(end));
        }
    }
}

}  // namespace

check_result check_boot_image(const bytes &image, const bytes *elf, const std::string *map) {
    check_result result;
    g_problems = &result.problems;
    image_facts facts = check_file(image);
    result.length = facts.length;
    result.decoded_size = le32(image, facts.size_word_offset);
    const bool file_sound = result.problems.empty();
    if (map && file_sound) check_gaps(image, facts, parse_link_map(*map));
    if (elf && file_sound) {
        auto parsed = parse_elf(*elf);
        if (!parsed)
            problem("the ELF of the link cannot be read");
        else
            check_elf(image, facts, *elf, *parsed);
    }
    g_problems = nullptr;
    return result;
}

}  // namespace image_check

