// kernel_payload: the compressed kernel as image/pack-payload.sh made it (one XZ stream, then
// payload_size_word). PAYLOAD_FILE is given by tovak_add_image for each image.
        .section .kernel_payload, "a", %progbits
        .incbin PAYLOAD_FILE
