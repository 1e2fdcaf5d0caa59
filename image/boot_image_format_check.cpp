// Compiles the format declarations for the target, so that their static_asserts hold for the 32-bit ARM layout
// as well as for the host builds that read images.
#include "image/boot_image_format.h"
