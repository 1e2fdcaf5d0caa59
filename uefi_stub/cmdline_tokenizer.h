// Text routines of the UEFI boot stub's command line: a Latin-1 character-class table, a white-space skipper,
// the tokenizer that cuts a writable copy of the line into name[=value] parameters in place, the test for one
// element of a comma-separated list, and number parsers with automatic base detection.
//
// None of them allocates, prints or calls the firmware. Every byte is classified as a Latin-1 character, so the
// byte 0xA0 is white space even where it is part of a multi-byte UTF-8 character.
#ifndef TOVAK_UEFI_STUB_CMDLINE_TOKENIZER_H
#define TOVAK_UEFI_STUB_CMDLINE_TOKENIZER_H

#include <stdint.h>

// Class bits of char_class_table.
enum char_class_bits : uint8_t {
    CHAR_CLASS_UPPER = 0x01,
    CHAR_CLASS_LOWER = 0x02,
    CHAR_CLASS_DIGIT = 0x04,
    CHAR_CLASS_CONTROL = 0x08,
    CHAR_CLASS_PUNCTUATION = 0x10,
    CHAR_CLASS_WHITE_SPACE = 0x20,
    CHAR_CLASS_HEX_LETTER = 0x40,
    CHAR_CLASS_SPACE_CHAR = 0x80,
    // A byte that can be a hexadecimal digit: 0 to 9, A to F, a to f.
    CHAR_CLASS_HEX_DIGIT = CHAR_CLASS_DIGIT | CHAR_CLASS_HEX_LETTER,
};

// One set of class bits per byte value.
extern const uint8_t char_class_table[256] __attribute__((visibility("hidden")));

inline bool is_white_space(unsigned char c) { return (char_class_table[c] & CHAR_CLASS_WHITE_SPACE) != 0; }

// The first byte at or after text that is not white space (the terminating NUL at the latest).
char *skip_whitespace(char *text);

// Cuts the parameter that starts at text (writable) and returns where the next one starts, or the terminating
// NUL. *name_out receives the name; *value_out the value, or NULL when the parameter has no equals sign past its
// first byte (an empty string when the equals sign is followed by nothing). Both end in NULs written into the
// text. White space inside double quotes belongs to the parameter; a quote that opens the parameter, one that
// opens the value and the one that closes it are removed, every other quote stays. At a NUL: an empty name, a
// NULL value and the same position.
char *split_next_param(char *text, char **name_out, char **value_out);

// 1 when item equals one whole element of the comma-separated list (case-sensitive, elements not trimmed),
// else 0.
int option_list_contains(const char *list, const char *item);

// Reads an unsigned number modulo 2^64, without sign or overflow test. Base 0 detects it: "0x"/"0X" followed
// by a hexadecimal digit is base 16, another leading 0 base 8, anything else base 10. Base 16 skips a leading
// "0x"/"0X" whether or not a digit follows. Digits above F never count. *end_out (when end_out is not NULL)
// receives the first byte not read; with no digit it is the start (after a skipped prefix).
uint64_t parse_u64_auto_base(const char *text, const char **end_out, unsigned base);

// parse_u64_auto_base's low 32 bits, negated when the text begins with one hyphen.
int32_t parse_s32_auto_base(const char *text, const char **end_out, unsigned base);

// Results of scan_int_item.
enum int_item_result {
    INT_ITEM_NONE = 0,   // end of text or no digit
    INT_ITEM_LAST = 1,   // a number, and the list ends after it
    INT_ITEM_COMMA = 2,  // a number followed by a comma, which was consumed
    INT_ITEM_RANGE = 3,  // a number followed by a hyphen (left at the cursor): a range follows
};

// Reads one integer of a list at *cursor (base detected, optional leading hyphen) and moves the cursor past it.
// Its low 32 bits go to *value_out when value_out is not NULL, 0 when no digit was read.
int scan_int_item(const char **cursor, int32_t *value_out);

// Reads a list such as "1-4,7" into values[1] onward, at most count - 1 of them, and stores in values[0] how
// many the text named (which may exceed count - 1 when a range did not fit). With count 0 it only counts, into
// values[0]. Returns where reading stopped.
const char *scan_int_list(const char *text, int32_t count, int32_t *values);

// A number (base detected) with an optional suffix K, M, G, T, P or E (either case) shifting it left by 10, 20,
// ... 60 bits, modulo 2^64. *end_out (when not NULL) receives the position after the number and its suffix.
uint64_t parse_memory_size(const char *text, const char **end_out);

#endif
