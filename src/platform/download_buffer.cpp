#include "platform/download_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace lorvane::platform {

void reserve_download(lv::Bytes& buffer, size_t n) {
  buffer.reserve(n);
#ifdef MADV_HUGEPAGE
  // Only whole pages inside the allocation; a refusal changes nothing.
  const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
  const uintptr_t begin = (uintptr_t(buffer.data()) + page - 1) & ~(page - 1);
  const uintptr_t end = (uintptr_t(buffer.data()) + buffer.capacity()) & ~(page - 1);
  // NOLINTNEXTLINE(performance-no-int-to-ptr): page-rounded addresses for the kernel only
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

}  // namespace lorvane::platform
