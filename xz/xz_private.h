// What the XZ decoder's source files share: the LZMA2 decoder, the ARM branch filter and CRC-32.
//
// Single-call mode throughout: the whole input and the whole output are there at once, so nothing here keeps
// partial state between calls. Positions in the output are offsets from the output buffer's start (never
// pointers past its end), so an output size of 0xFFFFFFFF cannot wrap a pointer.
#ifndef TOVAK_XZ_XZ_PRIVATE_H
#define TOVAK_XZ_XZ_PRIVATE_H

#include <stddef.h>
#include <stdint.h>

#include "xz/xz.h"

namespace xz {

// Probability counters of one LZMA decoder (11-bit, one 16-bit word each). lc + lp <= 4 in LZMA2, so the
// literal coder needs at most 16 sets of 0x300 counters.
constexpr unsigned literal_coder_size = 0x300;
constexpr unsigned max_literal_coders = 16;
constexpr unsigned states = 12;
constexpr unsigned max_pos_states = 16;
constexpr unsigned len_low_symbols = 8;
constexpr unsigned len_high_symbols = 256;
constexpr unsigned dist_states = 4;
constexpr unsigned dist_slots = 64;
constexpr unsigned dist_model_end = 14;
constexpr unsigned full_distances = 128;
constexpr unsigned align_size = 16;
constexpr unsigned match_len_min = 2;
constexpr unsigned match_len_max = 273;

struct length_probs {
    uint16_t choice;
    uint16_t choice2;
    uint16_t low[max_pos_states][len_low_symbols];
    uint16_t mid[max_pos_states][len_low_symbols];
    uint16_t high[len_high_symbols];
};

struct lzma_probs {
    uint16_t is_match[states][max_pos_states];
    uint16_t is_rep[states];
    uint16_t is_rep0[states];
    uint16_t is_rep1[states];
    uint16_t is_rep2[states];
    uint16_t is_rep0_long[states][max_pos_states];
    uint16_t dist_slot[dist_states][dist_slots];
    uint16_t dist_special[full_distances - dist_model_end];
    uint16_t dist_align[align_size];
    length_probs match_len;
    length_probs rep_len;
    uint16_t literal[max_literal_coders * literal_coder_size];
};

// The LZMA2 decoder's whole state: one heap block.
struct lzma2_decoder {
    union {
        lzma_probs probs;
        // Between the end of a block's LZMA2 data and the next block, the counters are not needed: the check
        // of the block's output borrows their room for seven more CRC-32 tables.
        uint32_t crc_slices[7][256];
    };
    // LZMA state kept across chunks that do not reset it.
    uint32_t state;
    uint32_t rep0, rep1, rep2, rep3;
    uint32_t lc, lp, lp_mask, pb_mask;
    // Where the dictionary starts: the output offset of the last dictionary reset.
    size_t dict_start;
    // The block's dictionary size: no match reaches further back.
    uint32_t dict_size;
    bool need_dict_reset;
    bool need_props;
};

// The ARM branch filter's state: one heap block.
struct bcj_decoder {
    bool active;
    uint32_t start_offset;
};

// Decodes one block's LZMA2 data from in[*in_pos, in_size) into out[*out_pos, out_size).
// On XZ_STREAM_END the end marker has been read; *in_pos is just past it and *out_pos past the block's data.
xz_ret lzma2_decode_block(lzma2_decoder &s, const uint8_t *in, size_t *in_pos, size_t in_size, uint8_t *out,
                          size_t *out_pos, size_t out_size);

// Sets the LZMA2 decoder up for a new block whose filter properties give the dictionary-size byte: its first
// chunk must reset the dictionary and set properties.
void lzma2_begin_block(lzma2_decoder &s, uint8_t dict_byte);

// Undoes the ARM branch conversion (when convert) over one block's output buf[0, size), whose first byte is at
// filter position start_offset, and returns the CRC-32 of the result (when want_crc, else 0), in one pass.
// slices is room for the tables that take the CRC eight bytes at a time; its contents are overwritten.
uint32_t arm_filter_and_crc32(uint8_t *buf, size_t size, uint32_t start_offset, bool convert, bool want_crc,
                              uint32_t (&slices)[7][256]);

// CRC-32 over buf[0, size), continued from crc (0 to start), with the caller's table.
uint32_t crc32(const uint8_t *buf, size_t size, uint32_t crc);

}  // namespace xz

#endif
