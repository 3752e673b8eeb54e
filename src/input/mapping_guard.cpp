#include "input/mapping_guard.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

namespace morvik::input::mapping_guard {
namespace {

// Files mapped at the same time. encode_files maps every file of a call at
// once; past this many, files are read into memory instead.
constexpr std::size_t kSlots = 4096;

struct Slot {
  std::atomic<bool> used{false};
  std::atomic<std::uintptr_t> base{0};  // 0 while not registered
  std::atomic<std::size_t> size{0};
  std::atomic<bool> damaged{false};
};

std::array<Slot, kSlots> g_slots;
std::mutex g_install_mu;
struct sigaction g_previous;  // the handler found when ours was installed
std::atomic<bool> g_have_previous{false};
std::uintptr_t g_page = 4096;

void pass_on(int sig, siginfo_t* info, void* context) {
  if (g_have_previous.load(std::memory_order_acquire)) {
    const struct sigaction& prev = g_previous;
    if ((prev.sa_flags & SA_SIGINFO) && prev.sa_sigaction) {
      prev.sa_sigaction(sig, info, context);
      return;
    }
    if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
      prev.sa_handler(sig);
      return;
    }
  }
  // Default action: the faulting instruction runs again and the process
  // ends with SIGBUS as it would have without this handler.
  signal(sig, SIG_DFL);
}

void on_sigbus(int sig, siginfo_t* info, void* context) {
  const auto addr = reinterpret_cast<std::uintptr_t>(info->si_addr);
  for (Slot& s : g_slots) {
    const std::uintptr_t base = s.base.load(std::memory_order_acquire);
    if (base == 0) continue;
    const std::size_t size = s.size.load(std::memory_order_relaxed);
    if (addr < base || addr - base >= size) continue;
    // Everything from the faulting page on lies past the file's new end (a
    // file shrinks from its end), so replace it all in one call.
    const std::uintptr_t page = addr & ~(g_page - 1);
    const std::size_t len = base + size - page;
    void* p = mmap(reinterpret_cast<void*>(page), len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (p == MAP_FAILED) break;
    s.damaged.store(true, std::memory_order_release);
    return;
  }
  pass_on(sig, info, context);
}

// Installs the handler unless it is the current one (someone may have
// replaced it since; ours then passes their faults on to them).
void ensure_handler() noexcept {
  std::lock_guard<std::mutex> lock(g_install_mu);
  struct sigaction cur {};
  if (sigaction(SIGBUS, nullptr, &cur) != 0) return;
  if ((cur.sa_flags & SA_SIGINFO) && cur.sa_sigaction == on_sigbus) return;
  long page = sysconf(_SC_PAGESIZE);
  if (page > 0) g_page = static_cast<std::uintptr_t>(page);
  struct sigaction ours {};
  ours.sa_sigaction = on_sigbus;
  ours.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&ours.sa_mask);
  g_have_previous.store(false, std::memory_order_release);
  g_previous = cur;
  if (sigaction(SIGBUS, &ours, nullptr) == 0) g_have_previous.store(true, std::memory_order_release);
}

}  // namespace

int add(const char* base, std::size_t size) noexcept {
  ensure_handler();
  for (std::size_t i = 0; i < kSlots; ++i) {
    bool expected = false;
    if (!g_slots[i].used.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) continue;
    g_slots[i].damaged.store(false, std::memory_order_relaxed);
    g_slots[i].size.store(size, std::memory_order_relaxed);
    g_slots[i].base.store(reinterpret_cast<std::uintptr_t>(base), std::memory_order_release);
    return static_cast<int>(i);
  }
  return -1;
}

void remove(int registration) noexcept {
  if (registration < 0) return;
  Slot& s = g_slots[static_cast<std::size_t>(registration)];
  s.base.store(0, std::memory_order_release);
  s.size.store(0, std::memory_order_relaxed);
  s.used.store(false, std::memory_order_release);
}

bool damaged(int registration) noexcept {
  if (registration < 0) return false;
  return g_slots[static_cast<std::size_t>(registration)].damaged.load(std::memory_order_acquire);
}

}  // namespace morvik::input::mapping_guard
