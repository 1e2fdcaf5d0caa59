// Stand-ins for the payload decoding runtime and the memory-start check until they land (the real ones are
// strong symbols and win): the guess is kept, nothing is decoded, a halt spins.
        .syntax unified
        .arm
        .text
        .weak refine_memory_start
        .type refine_memory_start, %function
refine_memory_start:
        mov     pc, lr
        .weak unpack_payload
        .type unpack_payload, %function
unpack_payload:
        mov     r0, #0
        mov     pc, lr
        .weak halt_with_message
        .type halt_with_message, %function
halt_with_message:
        b       halt_with_message
        .weak division_by_zero_halt
        .type division_by_zero_halt, %function
division_by_zero_halt:
        b       division_by_zero_halt
