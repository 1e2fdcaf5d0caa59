// Stand-ins for the cache entries and the HYP stub, in their own sections, until the real routines land
// beside them (the real ones are strong symbols and win). They behave as the last row of the cache method
// table: return at once. prepare_hyp_mode does nothing, so HYP-mode entry needs the real stub.
        .syntax unified
        .arm

        .section .text.caches_on.placeholder, "ax", %progbits
        .weak enable_caches
        .type enable_caches, %function
enable_caches:
        mov     pc, lr

        .section .text.cache_stretch.2_off.placeholder, "ax", %progbits
        .weak disable_caches
        .type disable_caches, %function
disable_caches:
        mov     pc, lr

        .section .text.cache_stretch.3_flush.placeholder, "ax", %progbits
        .weak clean_invalidate_caches
        .type clean_invalidate_caches, %function
clean_invalidate_caches:
        mov     pc, lr

        .section .text.hyp_stub.placeholder, "ax", %progbits
        .balign 32
        .weak hyp_call_vectors
hyp_call_vectors:
        .rept 8
        b       .
        .endr
        .weak prepare_hyp_mode
        .type prepare_hyp_mode, %function
prepare_hyp_mode:
        mov     pc, lr
        .weak hyp_call_set_vector_base
        .type hyp_call_set_vector_base, %function
hyp_call_set_vector_base:
        mov     pc, lr
