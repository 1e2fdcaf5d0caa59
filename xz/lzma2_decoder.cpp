// LZMA2 and LZMA decoding straight into the output buffer, which is also the dictionary.
//
// The hot loop keeps the range decoder, the LZMA state and the output position in locals. Each symbol (a
// literal or a whole match) is decoded by one of two copies of the same code: the fast copy runs while the
// chunk has at least fast_input_margin bytes of input and fast_output_margin bytes of output left, so it needs
// no bounds checks on either side; the checked copy does the rest of the chunk and tests every byte.
// Literal bits are decoded without branches on the bit; the other bits, which predict well, with branches. The
// fast copy also takes in the range decoder's next input byte without a branch. On ARM (conditional_execution
// below) the checked copy does every symbol, and the bits of literals, of bit trees and the direct bits are
// written as short ifs, which the compiler turns into conditionally executed instructions.
#include "xz/xz_private.h"

#define XZ_INLINE inline __attribute__((always_inline))

namespace xz {
namespace {

constexpr uint32_t top_value = 1u << 24;
constexpr unsigned prob_bits = 11;
constexpr uint32_t prob_init = 1u << (prob_bits - 1);
constexpr unsigned move_bits = 5;

// The most input one symbol can consume: one byte per decoded bit at most (a match: is-match, is-rep, 10
// length bits, 6 slot bits, 26 direct bits, 4 align bits), rounded up. The fast copy reads the byte at ip before
// each bit whether or not it takes it, which stays inside this margin too.
constexpr size_t fast_input_margin = 64;
// The most output one symbol can write in the fast copy: the longest match and the 7 bytes the 8-byte copy
// may run past it (still inside the chunk, whose later symbols overwrite them).
constexpr size_t fast_output_margin = match_len_max + 8;

// ARM executes the arms of a short if conditionally, without a branch: there the plain forms of the range
// decoder's steps are the cheap ones, and the select forms below cost several instructions more per bit. There
// the checked copy alone decodes every symbol, too: its test for a due input byte is a branch that is nearly
// never taken, cheaper than the fast copy's unconditional read, and one copy is half the code.
// XZ_CONDITIONAL_FORMS=1 picks these forms on another machine (the host tests and the fuzzer build both).
#if !defined(XZ_CONDITIONAL_FORMS)
#if defined(__arm__)
#define XZ_CONDITIONAL_FORMS 1
#else
#define XZ_CONDITIONAL_FORMS 0
#endif
#endif
constexpr bool conditional_execution = XZ_CONDITIONAL_FORMS;

constexpr size_t uncompressed_chunk_max = 1u << 16;
constexpr unsigned lit_states = 7;

XZ_INLINE uint32_t next_after_literal(uint32_t state) {
    return state < 4 ? 0 : (state < 10 ? state - 3 : state - 6);
}

// Copies n bytes forward from dst - distance to dst, with byte-by-byte semantics (the source may overlap the
// destination). When `wide`, the distance is at least 8 and at least 7 bytes past dst + n belong to the chunk
// (later symbols overwrite them), so whole 8-byte groups are copied.
XZ_INLINE void copy_match(uint8_t *dst, size_t distance, uint32_t n, bool wide) {
    const uint8_t *src = dst - distance;
#if !defined(TOVAK_TARGET)
    if (wide) {
        uint32_t i = 0;
        do {
            __builtin_memcpy(dst + i, src + i, 8);
            i += 8;
        } while (i < n);
        return;
    }
#else
    (void)wide;
#endif
    uint32_t i = 0;
    do {
        dst[i] = src[i];
    } while (++i < n);
}

// One LZMA chunk's decoding run: a local object, so that the compiler keeps its fields in registers.
struct lzma_run {
    uint32_t range;
    uint32_t code;
    const uint8_t *ip;
    const uint8_t *ip_end;
    bool overrun;

    uint8_t *dict;  // the output at the last dictionary reset
    size_t pos;     // bytes since the last dictionary reset
    size_t limit;   // where this chunk's output ends, relative to dict
    uint32_t prev_byte;

    uint32_t state;
    uint32_t rep0;
    uint32_t lc, lp_mask, pb_mask;
    uint32_t dict_size;
    // The older distances are seldom needed: they stay in the decoder's state.
    lzma2_decoder *s;
    lzma_probs *p;

    template <bool Checked>
    XZ_INLINE void normalize() {
        if (!Checked && !conditional_execution) {
            // Without a branch: whether a byte is due follows the data and predicts badly. The fast copy may
            // read the next byte whether or not it takes it (the margin keeps it inside the chunk).
            uint32_t byte = *ip;
            bool due = range < top_value;
            range = due ? range << 8 : range;
            code = due ? (code << 8) | byte : code;
            ip += due;
            return;
        }
        if (range < top_value) {
            range <<= 8;
            uint32_t byte;
            if (Checked) {
                if (ip != ip_end) {
                    byte = *ip++;
                } else {
                    byte = 0;
                    overrun = true;
                }
            } else {
                byte = *ip++;
            }
            code = (code << 8) | byte;
        }
    }

    template <bool Checked>
    XZ_INLINE uint32_t bit(uint16_t *prob) {
        normalize<Checked>();
        uint32_t pr = *prob;
        uint32_t bound = (range >> prob_bits) * pr;
        if (code < bound) {
            range = bound;
            *prob = static_cast<uint16_t>(pr + (((1u << prob_bits) - pr) >> move_bits));
            return 0;
        }
        range -= bound;
        code -= bound;
        *prob = static_cast<uint16_t>(pr - (pr >> move_bits));
        return 1;
    }

    // The same as bit(), written without a branch on the decoded bit: the bits of a literal are hard to
    // predict, and selects cost less than the mispredictions.
    template <bool Checked>
    XZ_INLINE uint32_t bit_select(uint16_t *prob) {
        normalize<Checked>();
        uint32_t pr = *prob;
        uint32_t bound = (range >> prob_bits) * pr;
        uint32_t one = code >= bound;
        if (conditional_execution) {
            if (one) {
                range -= bound;
                code -= bound;
                pr -= pr >> move_bits;
            } else {
                range = bound;
                pr += ((1u << prob_bits) - pr) >> move_bits;
            }
            *prob = static_cast<uint16_t>(pr);
            return one;
        }
        uint32_t mask = 0u - one;
        range = (bound & ~mask) | ((range - bound) & mask);
        code -= bound & mask;
        uint32_t down = pr - (pr >> move_bits);
        uint32_t up = pr + (((1u << prob_bits) - pr) >> move_bits);
        *prob = static_cast<uint16_t>(one ? down : up);
        return one;
    }

    // One bit of a bit tree (a plain literal is one of 8 levels) where the arms of an if execute conditionally:
    // `at` is the byte offset of the bit's probability in `probs`, twice the symbol so far, and goes on to the
    // next level's (at * 2, plus 2 for a 1), which costs two instructions where the symbol and its 0 or 1 would
    // cost four. Returns whether the bit was 1.
    template <bool Checked>
    XZ_INLINE bool tree_bit(uint16_t *probs, uint32_t &at) {
        normalize<Checked>();
        uint16_t *prob = reinterpret_cast<uint16_t *>(reinterpret_cast<uint8_t *>(probs) + at);
        uint32_t pr = *prob;
        uint32_t bound = (range >> prob_bits) * pr;
        at <<= 1;
        bool one = code >= bound;
        if (one) {
            range -= bound;
            code -= bound;
            pr -= pr >> move_bits;
            at += 2;
        } else {
            range = bound;
            pr += ((1u << prob_bits) - pr) >> move_bits;
        }
        *prob = static_cast<uint16_t>(pr);
        return one;
    }

    // One bit of a literal, without a branch on the bit.
    template <bool Checked>
    XZ_INLINE uint32_t literal_bit(uint16_t *prob) {
        if (conditional_execution) {
            uint32_t at = 0;
            return tree_bit<Checked>(prob, at);
        }
        return bit_select<Checked>(prob);
    }

    // A bit tree of `bits` levels; returns the symbol without its leading 1.
    template <bool Checked>
    XZ_INLINE uint32_t tree(uint16_t *probs, unsigned bits) {
        if (conditional_execution) {
            // Unrolled up to 6 levels: the length's low and middle trees and the distance slot, read for every
            // match; the 8 levels of long lengths stay a loop.
            uint32_t at = 2;
            if (bits <= 6) {
#pragma GCC unroll 6
                for (unsigned i = 0; i < bits; ++i) tree_bit<Checked>(probs, at);
            } else {
                do tree_bit<Checked>(probs, at);
                while (at < (2u << bits));
            }
            return (at >> 1) - (1u << bits);
        }
        uint32_t sym = 1;
        for (unsigned i = 0; i < bits; ++i) sym = (sym << 1) | bit<Checked>(probs + sym);
        return sym - (1u << bits);
    }

    // A bit tree read from its least significant bit up.
    template <bool Checked>
    XZ_INLINE uint32_t reverse_tree(uint16_t *probs, unsigned bits) {
        if (conditional_execution) {
            uint32_t at = 2;
            uint32_t result = 0;
            uint32_t weight = 1;
            do {
                if (tree_bit<Checked>(probs, at)) result |= weight;
                weight <<= 1;
            } while (weight < (1u << bits));
            return result;
        }
        uint32_t sym = 1;
        uint32_t result = 0;
        for (unsigned i = 0; i < bits; ++i) {
            uint32_t b = bit<Checked>(probs + sym);
            sym = (sym << 1) | b;
            result |= b << i;
        }
        return result;
    }

    template <bool Checked>
    XZ_INLINE uint32_t direct_bits(unsigned count) {
        uint32_t result = 0;
        if (conditional_execution) {
            do {
                normalize<Checked>();
                range >>= 1;
                result <<= 1;
                if (code >= range) {
                    code -= range;
                    result += 1;
                }
            } while (--count != 0);
            return result;
        }
        do {
            normalize<Checked>();
            range >>= 1;
            code -= range;
            uint32_t mask = 0u - (code >> 31);
            code += range & mask;
            result = (result << 1) + mask + 1;
        } while (--count != 0);
        return result;
    }

    template <bool Checked>
    XZ_INLINE uint32_t length(length_probs &lp, uint32_t pos_state) {
        if (bit<Checked>(&lp.choice) == 0) return match_len_min + tree<Checked>(lp.low[pos_state], 3);
        if (bit<Checked>(&lp.choice2) == 0)
            return match_len_min + len_low_symbols + tree<Checked>(lp.mid[pos_state], 3);
        return match_len_min + 2 * len_low_symbols + tree<Checked>(lp.high, 8);
    }

    template <bool Checked>
    XZ_INLINE uint32_t distance(uint32_t len) {
        uint32_t dist_state = len - match_len_min < dist_states ? len - match_len_min : dist_states - 1;
        uint32_t slot = tree<Checked>(p->dist_slot[dist_state], 6);
        if (slot < 4) return slot;
        unsigned direct = (slot >> 1) - 1;
        uint32_t dist = (2 | (slot & 1)) << direct;
        if (slot < dist_model_end) return dist + reverse_tree<Checked>(p->dist_special + dist - slot - 1, direct);
        dist += direct_bits<Checked>(direct - 4) << 4;
        return dist + reverse_tree<Checked>(p->dist_align, 4);
    }

    template <bool Checked>
    XZ_INLINE void literal() {
        uint16_t *probs =
            p->literal + literal_coder_size * (((pos & lp_mask) << lc) + (prev_byte >> (8 - lc)));
        uint32_t sym = 1;
        if (state < lit_states && conditional_execution) {
            uint32_t at = 2 * sym;
#pragma GCC unroll 8
            for (unsigned i = 0; i < 8; ++i) tree_bit<Checked>(probs, at);
            sym = at >> 1;
        } else if (state < lit_states) {
#pragma GCC unroll 8
            for (unsigned i = 0; i < 8; ++i) sym = (sym << 1) | bit_select<Checked>(probs + sym);
        } else {
            // The literal after a match, guided by the byte at rep0 until the first bit that differs from it.
            uint32_t match_byte = dict[pos - rep0 - 1];
            uint32_t offset = 0x100;
#pragma GCC unroll 8
            for (unsigned i = 0; i < 8; ++i) {
                match_byte <<= 1;
                uint32_t match_bit = match_byte & offset;
                uint32_t b = literal_bit<Checked>(probs + offset + match_bit + sym);
                sym = (sym << 1) | b;
                offset = b ? offset & match_bit : offset & ~match_bit;
            }
        }
        prev_byte = sym & 0xFF;
        dict[pos++] = static_cast<uint8_t>(prev_byte);
        state = next_after_literal(state);
    }

    // Decodes one symbol. False: the data is corrupt (a distance beyond the data decoded since the dictionary
    // reset or beyond the dictionary size, or a match that runs past the chunk).
    template <bool Checked>
    XZ_INLINE bool symbol() {
        uint32_t pos_state = static_cast<uint32_t>(pos) & pb_mask;
        if (bit<Checked>(&p->is_match[state][pos_state]) == 0) {
            literal<Checked>();
            return true;
        }
        // One copy of the length decoder serves matches and repeated matches.
        bool rep = bit<Checked>(&p->is_rep[state]) != 0;
        if (rep) {
            if (bit<Checked>(&p->is_rep0[state]) == 0) {
                if (bit<Checked>(&p->is_rep0_long[state][pos_state]) == 0) {
                    if (rep0 >= pos || rep0 >= dict_size) return false;
                    state = state < lit_states ? 9 : 11;
                    prev_byte = dict[pos - rep0 - 1];
                    dict[pos++] = static_cast<uint8_t>(prev_byte);
                    return true;
                }
            } else {
                uint32_t dist;
                if (bit<Checked>(&p->is_rep1[state]) == 0) {
                    dist = s->rep1;
                } else {
                    if (bit<Checked>(&p->is_rep2[state]) == 0) {
                        dist = s->rep2;
                    } else {
                        dist = s->rep3;
                        s->rep3 = s->rep2;
                    }
                    s->rep2 = s->rep1;
                }
                s->rep1 = rep0;
                rep0 = dist;
            }
        }
        uint32_t len = length<Checked>(rep ? p->rep_len : p->match_len, pos_state);
        if (rep) {
            state = state < lit_states ? 8 : 11;
        } else {
            s->rep3 = s->rep2;
            s->rep2 = s->rep1;
            s->rep1 = rep0;
            rep0 = distance<Checked>(len);
            state = state < lit_states ? 7 : 10;
        }
        if (rep0 >= pos || rep0 >= dict_size) return false;
        if (Checked && len > limit - pos) return false;
        bool wide = rep0 >= 7 && (!Checked || limit - pos - len >= 7);
        copy_match(dict + pos, size_t(rep0) + 1, len, wide);
        pos += len;
        prev_byte = dict[pos - 1];
        return true;
    }
};

void reset_state(lzma2_decoder &s) {
    s.state = 0;
    s.rep0 = s.rep1 = s.rep2 = s.rep3 = 0;
    uint16_t *probs = &s.probs.is_match[0][0];
    size_t count = (sizeof(lzma_probs) - sizeof(s.probs.literal)) / sizeof(uint16_t) +
                   (size_t(literal_coder_size) << (s.lc + s.lp));
    for (size_t i = 0; i < count; ++i) probs[i] = prob_init;
}

// One LZMA chunk: in[0, in_len) decodes to exactly out_len bytes at out + *out_pos.
xz_ret lzma_chunk(lzma2_decoder &s, const uint8_t *in, size_t in_len, uint8_t *out, size_t *out_pos,
                  size_t out_len) {
    if (in_len < 5 || in[0] != 0) return XZ_DATA_ERROR;
    lzma_run r;
    r.range = 0xFFFFFFFFu;
    r.code = uint32_t(in[1]) << 24 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 8 | in[4];
    r.ip = in + 5;
    r.ip_end = in + in_len;
    r.overrun = false;
    r.dict = out + s.dict_start;
    r.pos = *out_pos - s.dict_start;
    r.limit = r.pos + out_len;
    r.prev_byte = r.pos != 0 ? r.dict[r.pos - 1] : 0;
    r.state = s.state;
    r.rep0 = s.rep0;
    r.lc = s.lc;
    r.lp_mask = s.lp_mask;
    r.pb_mask = s.pb_mask;
    r.dict_size = s.dict_size;
    r.s = &s;
    r.p = &s.probs;

    // The fast copy while a whole symbol's worth of input and output is left, then the checked one (on ARM, the
    // checked one throughout).
    if (!conditional_execution && in_len >= 5 + fast_input_margin && r.limit - r.pos >= fast_output_margin) {
        const uint8_t *ip_fast_end = r.ip_end - fast_input_margin;
        size_t pos_fast_end = r.limit - fast_output_margin;
        while (r.ip <= ip_fast_end && r.pos <= pos_fast_end)
            if (!r.symbol<false>()) return XZ_DATA_ERROR;
    }
    while (r.pos < r.limit)
        if (!r.symbol<true>()) return XZ_DATA_ERROR;
    r.normalize<true>();
    if (r.overrun || r.code != 0 || r.ip != r.ip_end) return XZ_DATA_ERROR;

    s.state = r.state;
    s.rep0 = r.rep0;
    *out_pos = s.dict_start + r.pos;
    return XZ_OK;
}

}  // namespace

void lzma2_begin_block(lzma2_decoder &s, uint8_t dict_byte) {
    // 2^(n/2 + 12) bytes for even n, 1.5 times that for odd n; 40 (the largest) stands for 4 GiB - 1.
    s.dict_size = dict_byte >= 40 ? 0xFFFFFFFFu : (2u | (dict_byte & 1u)) << (dict_byte / 2 + 11);
    s.need_dict_reset = true;
    s.need_props = true;
}

xz_ret lzma2_decode_block(lzma2_decoder &s, const uint8_t *in, size_t *in_pos, size_t in_size, uint8_t *out,
                          size_t *out_pos, size_t out_size) {
    size_t ip = *in_pos;
    for (;;) {
        if (ip >= in_size) return XZ_DATA_ERROR;
        uint32_t control = in[ip++];
        if (control == 0x00) {
            *in_pos = ip;
            return XZ_STREAM_END;
        }
        bool dict_reset = control >= 0xE0 || control == 0x01;
        if (dict_reset) {
            s.need_props = true;
            s.need_dict_reset = false;
            s.dict_start = *out_pos;
        } else if (s.need_dict_reset) {
            return XZ_DATA_ERROR;
        }

        if (control < 0x80) {
            // Uncompressed chunk: 0x01 with and 0x02 without a dictionary reset.
            if (control > 0x02) return XZ_DATA_ERROR;
            if (in_size - ip < 2) return XZ_DATA_ERROR;
            size_t size = ((size_t(in[ip]) << 8) | in[ip + 1]) + 1;
            ip += 2;
            if (in_size - ip < size) return XZ_DATA_ERROR;
            if (out_size - *out_pos < size) return XZ_BUF_ERROR;
            static_assert(uncompressed_chunk_max == 0x10000);
            uint8_t *dst = out + *out_pos;
            const uint8_t *src = in + ip;
            for (size_t i = 0; i < size; ++i) dst[i] = src[i];
            ip += size;
            *out_pos += size;
            continue;
        }

        // LZMA chunk: bits 5-6 say what is reset, bits 0-4 are bits 16-20 of the uncompressed size - 1.
        if (in_size - ip < 4) return XZ_DATA_ERROR;
        size_t out_len = ((size_t(control & 0x1F) << 16) | (size_t(in[ip]) << 8) | in[ip + 1]) + 1;
        size_t in_len = ((size_t(in[ip + 2]) << 8) | in[ip + 3]) + 1;
        ip += 4;
        uint32_t reset = (control >> 5) & 3;
        if (reset >= 2) {
            if (ip >= in_size) return XZ_DATA_ERROR;
            uint32_t props = in[ip++];
            if (props >= 9 * 5 * 5) return XZ_DATA_ERROR;
            uint32_t lc = props % 9;
            props /= 9;
            uint32_t lp = props % 5;
            uint32_t pb = props / 5;
            if (lc + lp > 4) return XZ_DATA_ERROR;
            s.lc = lc;
            s.lp = lp;
            s.lp_mask = (1u << lp) - 1;
            s.pb_mask = (1u << pb) - 1;
            s.need_props = false;
        } else if (s.need_props) {
            return XZ_DATA_ERROR;
        }
        if (reset >= 1) reset_state(s);

        if (in_size - ip < in_len) return XZ_DATA_ERROR;
        if (out_size - *out_pos < out_len) return XZ_BUF_ERROR;
        xz_ret ret = lzma_chunk(s, in + ip, in_len, out, out_pos, out_len);
        if (ret != XZ_OK) return ret;
        ip += in_len;
    }
}

}  // namespace xz
