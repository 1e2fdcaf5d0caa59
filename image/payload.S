// kernel_payload: the compressed kernel as image/pack-payload.sh made it (one XZ stream, then
// payload_size_word). PAYLOAD_FILE is given by tovak_add_image for each image, and PAYLOAD_SHIFT, the number
// of bytes put in front of the payload (0 unless the image asks for it), which moves payload_size_word to
// another byte offset modulo 4. Without a shift the section stays empty (.space 0 would draw a warning).
#ifndef PAYLOAD_SHIFT
#define PAYLOAD_SHIFT 0
#endif
        .section .kernel_payload_shift, "a", %progbits
#if PAYLOAD_SHIFT > 0
        .space PAYLOAD_SHIFT
#endif
        .section .kernel_payload, "a", %progbits
        .incbin PAYLOAD_FILE
