#include "base/peek.h"

#include <sys/uio.h>
#include <unistd.h>

namespace tarvik {

uint8_t peekByte(const volatile uint8_t* at) {
  uint8_t value = 0;
  iovec local{&value, 1};
  iovec remote{const_cast<uint8_t*>(at), 1};
  // Reading its own memory needs no permission; a system without the call (ENOSYS, or a
  // filter refusing it) sees no byte set.
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == 1 ? value : 0;
}

}  // namespace tarvik
