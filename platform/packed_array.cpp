// The block behind a packed array (see packed_array.h).
#include "platform/packed_array.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

// From this size on a block is mapped pages of its own: what a large list
// reaches after a few thousand values.
constexpr size_t kMappedFrom = 64 * 1024;

size_t page_rounded(size_t bytes) {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (bytes + page - 1) / page * page;
}

}  // namespace

bool packed_block::resize(size_t bytes) {
  if (bytes == 0) {
    release();
    return true;
  }
  if (mapped_) {
    const size_t length = page_rounded(bytes);
    void *moved = length == mapped_ ? data_ : mremap(data_, mapped_, length, MREMAP_MAYMOVE);
    if (moved != MAP_FAILED) {
      data_ = moved;
      mapped_ = length;
    } else if (bytes > bytes_) {
      return false;  // a block that cannot shrink still holds what is asked
    }
  } else if (bytes < kMappedFrom) {
    void *grown = realloc(data_, bytes);
    if (!grown) return false;
    data_ = grown;
  } else {
    const size_t length = page_rounded(bytes);
    void *mapped = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return false;
    if (data_) memcpy(mapped, data_, bytes_ < bytes ? bytes_ : bytes);
    free(data_);
    data_ = mapped;
    mapped_ = length;
  }
  bytes_ = bytes;
  return true;
}

void packed_block::release() {
  if (mapped_) munmap(data_, mapped_);
  else free(data_);
  data_ = nullptr;
  bytes_ = mapped_ = 0;
}
