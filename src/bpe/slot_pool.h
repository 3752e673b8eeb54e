// Reusable working states for the tasks of one parallel call and the calls
// after it.
//
// One mutex-guarded slot per pool thread; a slot's state is made by the
// first task that uses it and kept, with its caches, for the owner's
// lifetime. A slot is not tied to a thread: a task takes the first slot it
// can lock without waiting (there are as many slots as pool threads, so one
// is free as soon as a task ends). A slot whose task threw is marked and its
// state remade before every later use, so a half-updated state is never read.
// After fork() the child starts with new slots: the inherited ones may be
// locked by threads that do not exist in the child.
#pragma once

#include <sched.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/pool.h"

namespace morvik::bpe {

template <class State>
class SlotPool {
 public:
  SlotPool() = default;
  SlotPool(const SlotPool&) = delete;
  SlotPool& operator=(const SlotPool&) = delete;

  // Runs task(state) with exclusive use of one slot's state; make(slot) is
  // called first when the slot (a std::optional<State>&) must be (re)made.
  template <class Make, class Task>
  void with_state(Make&& make, Task&& task) {
    Slots* s = ensure_slots();
    for (;;) {
      for (auto& slot : s->slots) {
        std::unique_lock<std::mutex> lock(slot->mu, std::try_to_lock);
        if (!lock.owns_lock()) continue;
        if (slot->poisoned || !slot->state) make(slot->state);
        try {
          task(*slot->state);
        } catch (...) {
          slot->poisoned = true;
          throw;
        }
        return;
      }
      sched_yield();
    }
  }

  // f(state) for every state made so far in this process, each under its
  // slot's lock.
  template <class F>
  void for_each_state(F&& f) {
    Slots* s = slots_.load(std::memory_order_acquire);
    if (!s || s->generation != pool::fork_generation()) return;
    for (auto& slot : s->slots) {
      std::lock_guard<std::mutex> lock(slot->mu);
      if (slot->state) f(*slot->state);
    }
  }

  // Number of slots, 0 before the first use.
  size_t slot_count() const {
    Slots* s = slots_.load(std::memory_order_acquire);
    return s ? s->slots.size() : 0;
  }

 private:
  struct Slot {
    std::mutex mu;
    std::optional<State> state;
    bool poisoned = false;
  };
  struct Slots {
    uint64_t generation;
    std::vector<std::unique_ptr<Slot>> slots;
  };

  Slots* ensure_slots() {
    const uint64_t gen = pool::fork_generation();
    Slots* s = slots_.load(std::memory_order_acquire);
    if (s && s->generation == gen) return s;
    std::lock_guard<std::mutex> lock(create_mu_);
    s = slots_.load(std::memory_order_acquire);
    if (s && s->generation == gen) return s;
    auto fresh = std::make_unique<Slots>();
    fresh->generation = gen;
    const size_t n = pool::thread_count();
    fresh->slots.reserve(n);
    for (size_t i = 0; i < n; ++i) fresh->slots.push_back(std::make_unique<Slot>());
    s = fresh.get();
    owned_.push_back(std::move(fresh));
    slots_.store(s, std::memory_order_release);
    return s;
  }

  std::mutex create_mu_;
  std::atomic<Slots*> slots_{nullptr};
  std::vector<std::unique_ptr<Slots>> owned_;  // earlier sets live on: a forked child may not free them safely
};

}  // namespace morvik::bpe
