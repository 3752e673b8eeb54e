// Reads of a file mapping that outlive the file's end.
//
// Another process may truncate a file while it is mapped; touching a page
// past the new end raises SIGBUS, which would kill the interpreter. Every
// live mapping is registered here, and a SIGBUS handler answers a fault
// inside a registered mapping by placing zero-filled read-only pages from the
// faulting page to the mapping's end, and marks the mapping damaged. The
// reader goes on over zeros and its owner reports the damage as an I/O error
// once the reads are done, so nothing is returned as if it were the file.
//
// Faults outside every registered mapping go to the handler that was
// installed before (or end the process as SIGBUS normally does).
#pragma once

#include <cstddef>

namespace morvik::input::mapping_guard {

// Registers [base, base + size); returns the registration, or -1 when the
// registry is full (the caller then reads the file instead of mapping it).
int add(const char* base, std::size_t size) noexcept;
// Ends a registration; call before unmapping.
void remove(int registration) noexcept;
// Whether some read of the mapping faulted past the file's end.
bool damaged(int registration) noexcept;

}  // namespace morvik::input::mapping_guard
