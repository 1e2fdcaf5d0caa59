#include "tests/kernel/report.h"

#include "decompressor/arm_bits.h"

namespace test_kernel {
namespace {

// One line is assembled here and written with one SYS_WRITE0, so that lines never interleave.
struct line_buffer {
  char text[160];
  uint32_t length = 0;

  void put(char c) {
    if (length + 1 < sizeof(text)) text[length++] = c;
  }
  void put(const char* s) {
    while (*s) put(*s++);
  }
  void put_hex_digit(uint32_t nibble) { put(static_cast<char>(nibble < 10 ? '0' + nibble : 'a' + nibble - 10)); }
  void put_hex(uint32_t value) {
    put("0x");
    for (int shift = 28; shift >= 0; shift -= 4) put_hex_digit((value >> shift) & 0xF);
  }
  void write() {
    put('\n');
    text[length] = '\0';
    semihosting_call(SEMIHOSTING_SYS_WRITE0, text);
    length = 0;
  }
};

}  // namespace

void report_hex(const char* key, uint32_t value) {
  line_buffer line;
  line.put(key);
  line.put('=');
  line.put_hex(value);
  line.write();
}

void report_text(const char* key, const char* text) {
  line_buffer line;
  line.put(key);
  line.put('=');
  line.put(text);
  line.write();
}

void report_bytes(const char* key, const uint8_t* bytes, uint32_t count) {
  line_buffer line;
  line.put(key);
  line.put('=');
  for (uint32_t i = 0; i < count; ++i) {
    line.put_hex_digit(bytes[i] >> 4);
    line.put_hex_digit(bytes[i] & 0xF);
  }
  line.write();
}

void exit_with_status(uint32_t status) {
  // The parameter block of SYS_EXIT_EXTENDED: reason "application exit", then the status.
  volatile uint32_t block[2] = {SEMIHOSTING_APPLICATION_EXIT, status};
  semihosting_call(SEMIHOSTING_SYS_EXIT_EXTENDED, const_cast<uint32_t*>(block));
  // Only a debug monitor that ignores the request gets here.
  for (;;) {
  }
}

}  // namespace test_kernel
