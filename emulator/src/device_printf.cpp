// Device printf: vprintf's format and argument buffer read from the emulated memory.
#include <string>

#include "block.h"

namespace zemu {

// Expands the format on the host and appends the finished text to the block's output. Flags,
// widths and precisions are not parsed: "%5d" fails at the 5.
void Block_runner::vprintf(Thread& t, const Instr& in) {
  // param0 holds the generic address of the format, param1 that of the argument buffer.
  uint64_t format_address = 0, args = 0;
  access(t, in, {Space::Param, value(t, in.ops[1])}, 8, reinterpret_cast<uint8_t*>(&format_address), false, true);
  access(t, in, {Space::Param, value(t, in.ops[2])}, 8, reinterpret_cast<uint8_t*>(&args), false, true);
  auto read_string = [&](uint64_t a) {
    std::string s;
    for (;;) {
      char c;
      access(t, in, resolve(Space::Generic, a++), 1, reinterpret_cast<uint8_t*>(&c), false, true, false);
      if (c == 0) return s;
      s += c;
    }
  };
  const std::string format = read_string(format_address);
  std::string out;
  uint64_t cursor = args;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out += format[i];
      continue;
    }
    // A lone % at the end picks up the string's terminating null and ends in fail.
    const char f = format[++i];
    if (f == '%') {
      out += '%';
      continue;
    }
    auto next = [&](int bytes) {
      // Arguments are aligned to their own size: after an int at offset 0 the cursor is 4, and a
      // following 8-byte value is read at 8.
      cursor = (cursor + bytes - 1) / bytes * bytes;
      uint64_t v = 0;
      access(t, in, resolve(Space::Generic, cursor), bytes, reinterpret_cast<uint8_t*>(&v), false, true, false);
      cursor += bytes;
      return v;
    };
    // Strings are passed as 8-byte generic addresses and floats as doubles; to_string gives six
    // decimals, so 1.5 prints as 1.500000.
    if (f == 's') out += read_string(next(8));
    else if (f == 'd' || f == 'i') out += std::to_string(static_cast<int32_t>(next(4)));
    else if (f == 'u') out += std::to_string(static_cast<uint32_t>(next(4)));
    else if (f == 'f') out += std::to_string(as_f64(next(8)));
    else fail(t, &in, std::string("unsupported printf conversion %") + f);
  }
  output += out;
  // The call's return slot receives 0, whatever was printed.
  uint32_t zero = 0;
  access(t, in, {Space::Param, value(t, in.ops[0])}, 4, reinterpret_cast<uint8_t*>(&zero), true, true);
}

Step Block_runner::exec_vprintf(Thread& t, const Instr& in) {
  vprintf(t, in);
  return Step::Next;
}

}  // namespace zemu
