// Reading one byte of memory that may have been unmapped meanwhile.
#pragma once

#include <cstdint>

namespace tarvik {

// The byte at `at`, read by the kernel on the process's behalf: memory that has been unmapped
// reads as 0 instead of faulting, and memory given to another owner reads as whatever that
// owner keeps there. For polling a byte of JavaScript memory that JavaScript may detach and
// free while a pool thread still polls it (a cancel byte); never for data. About a
// microsecond a call.
uint8_t peekByte(const volatile uint8_t* at);

}  // namespace tarvik
