/*
 * Forwards the read to the os layer, keeping its header out of peek.h.
 */
#include "base/peek.h"

#include "os/os.h"

namespace tarvik {

uint8_t peekByte(const volatile uint8_t* at) {
  return os::peekByte(at);
}

}  // namespace tarvik
