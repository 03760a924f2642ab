// scratch.cpp - scratch memory of the kernels, with the allocation-failure
// hook of test builds.
//
// With QUARN_ALLOC_FAILURE_HOOK defined (the CMake option of the same name,
// never set for the released library or module), the environment variable
// TESK_QUARN_FAIL_ALLOCATION=N makes the N-th scratch allocation and every
// later one fail, counting from the first allocation after the variable
// took its present value: setting, changing or unsetting it restarts the
// count.  N = 1 fails every allocation; an unset, empty or non-positive value
// fails none.
#include "primitives/scratch.hpp"

#include <cstdlib>

#ifdef QUARN_ALLOC_FAILURE_HOOK
#include <cstring>
#include <mutex>
#include <string>
#endif

namespace quarn {

#ifdef QUARN_ALLOC_FAILURE_HOOK
namespace {

// True when this allocation is to fail.  Serialised: the kernels may take
// scratch from several threads.
bool injected_failure()
{
    static std::mutex mutex;
    static std::string seen;  // the value the count belongs to
    static long long count = 0;
    std::lock_guard<std::mutex> lock(mutex);
    const char *value = std::getenv("TESK_QUARN_FAIL_ALLOCATION");
    const std::string current = value ? value : "";
    if (current != seen) {
        seen = current;
        count = 0;
    }
    const long long first_failure = std::atoll(current.c_str());
    if (first_failure <= 0)
        return false;
    ++count;
    return count >= first_failure;
}

}  // namespace
#endif

void *scratch_alloc(std::size_t bytes) noexcept
{
#ifdef QUARN_ALLOC_FAILURE_HOOK
    if (injected_failure())
        return nullptr;
#endif
    return std::malloc(bytes);
}

void scratch_free(void *block) noexcept
{
    std::free(block);
}

}  // namespace quarn
