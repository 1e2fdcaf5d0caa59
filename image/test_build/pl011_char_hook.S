// Per-character output of a test build of the image: writes to a PL011 UART at TEST_UART_BASE (QEMU virt:
// 0x09000000), polling its transmit FIFO. A test image links it in place of the decompressor's empty (weak)
// hook; shipped images keep the empty one.
//   put_char_hook(r0 = character): clobbers r1, r2; no stack.
        .syntax unified
        .arm

#define PL011_DR 0x00           // data register
#define PL011_FR 0x18           // flag register
#define PL011_FR_TXFF (1 << 5)  // transmit FIFO full

        .section .text.put_char_hook, "ax", %progbits
        .globl put_char_hook
        .type put_char_hook, %function
put_char_hook:
        ldr     r1, 2f
1:      ldr     r2, [r1, #PL011_FR]
        tst     r2, #PL011_FR_TXFF
        bne     1b
        strb    r0, [r1, #PL011_DR]
        mov     pc, lr
        .balign 4
2:      .word TEST_UART_BASE
        .size put_char_hook, . - put_char_hook
