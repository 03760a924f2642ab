// scratch.hpp - the one source of the kernels' scratch memory.
//
// Every kernel takes its working memory from scratch_alloc at the start of
// a call and gives it back with scratch_free before returning.  In a normal
// build these are the system allocator.  A test build configured with
// QUARN_ALLOC_FAILURE_HOOK can make them fail on request, so that the
// handling of a failed allocation is tested (see scratch.cpp).
#ifndef QUARN_SCRATCH_HPP
#define QUARN_SCRATCH_HPP

#include <cstddef>

namespace quarn {

// std::malloc: a block of at least `bytes` bytes aligned for any scalar, or
// null when it cannot be had (for 0 bytes, null or a block that must not be
// dereferenced).
void *scratch_alloc(std::size_t bytes) noexcept;

// std::free; null is allowed.
void scratch_free(void *block) noexcept;

}  // namespace quarn

#endif
