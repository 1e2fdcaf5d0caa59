// Per-character output of a test build of the image: writes to a PL011 UART at TEST_UART_BASE (QEMU virt:
// 0x09000000), polling its transmit FIFO. The link of a test image points put_char_hook here; shipped images
// keep the decompressor's empty hook.
//   test_uart_put_char(r0 = character): clobbers r1, r2; no stack.
        .syntax unified
        .arm

#define PL011_DR 0x00           // data register
#define PL011_FR 0x18           // flag register
#define PL011_FR_TXFF (1 << 5)  // transmit FIFO full

        .section .text.test_uart_put_char, "ax", %progbits
        .globl test_uart_put_char
        .type test_uart_put_char, %function
test_uart_put_char:
        ldr     r1, 2f
1:      ldr     r2, [r1, #PL011_FR]
        tst     r2, #PL011_FR_TXFF
        bne     1b
        strb    r0, [r1, #PL011_DR]
        mov     pc, lr
        .balign 4
2:      .word TEST_UART_BASE
        .size test_uart_put_char, . - test_uart_put_char
