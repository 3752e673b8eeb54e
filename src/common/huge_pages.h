// An allocator for large, randomly probed tables: arrays of 2 MiB and more
// are aligned to 2 MiB and offered to the kernel as transparent huge pages.
//
// Why: the merge tables of large vocabularies (llama3's 280k pairs fill 16
// MiB of slots, o200k's a little less) are probed at random once per pair;
// in 4 KiB pages such a table spans more pages than the TLB covers, and on
// the multilingual corpus a page walk came with most lookups (llama3 encoded
// at 0.63x the speed of cl100k's 4 MiB table, although it executed fewer
// instructions). Where huge pages are off or unsupported nothing changes.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <new>

namespace morvik {

template <class T>
struct HugePageAllocator {
  using value_type = T;
  static constexpr std::size_t kHuge = std::size_t{2} << 20;

  HugePageAllocator() noexcept = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

  // At its own size, 2 MiB aligned; the 2 MiB blocks it covers whole are
  // offered as huge pages, the block at its end stays in small pages, so
  // nothing is rounded up (results handed to callers use this too).
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kHuge) return static_cast<T*>(::operator new(bytes));
    void* p = nullptr;
    if (::posix_memalign(&p, kHuge, bytes) != 0) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    ::madvise(p, bytes / kHuge * kHuge, MADV_HUGEPAGE);  // advice only: failure changes nothing
#endif
    return static_cast<T*>(p);
  }

  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) < kHuge) {
      ::operator delete(p);
    } else {
      std::free(p);
    }
  }

  template <class U>
  bool operator==(const HugePageAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace morvik
