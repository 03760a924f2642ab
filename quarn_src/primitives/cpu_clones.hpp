// cpu_clones.hpp - per-function code for the vector instructions of the
// running processor.
//
// QUARN_CPU_CLONES before a function definition makes the compiler emit one
// clone of it per instruction set listed, and the loader picks the best
// that the processor has; nothing is required of the processor at build
// time.  Besides AVX2, the clone for processors with AVX-512 (x86-64
// level 4) gets 32 vector registers, which the selection networks need to
// keep their values out of memory.  GCC and clang 18 and later (the first
// to know x86-64 level 4 in clones and __builtin_cpu_supports) build the
// clones; elsewhere it is empty and the function is built once, for the
// target of the build.  The build never contracts
// a multiplication and an addition into one, so no clone rounds
// differently.
#ifndef QUARN_CPU_CLONES_HPP
#define QUARN_CPU_CLONES_HPP

#if (defined(__x86_64__) || defined(__i386__)) && defined(__ELF__) && \
    (defined(__clang__) ? __clang_major__ >= 18 : defined(__GNUC__))
#define QUARN_CPU_VARIANTS 1
#define QUARN_CPU_CLONES __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#else
#define QUARN_CPU_VARIANTS 0
#define QUARN_CPU_CLONES
#endif

namespace quarn {

// The same instruction sets for code too large to build in clones of one
// translation unit: each variant of it is compiled in a unit of its own
// with QUARN_CPU_TARGET(variant) on its functions, and function_for_cpu
// picks the one that the clones' resolver would pick.  Without clones only
// `base` is built.
enum class CpuVariant { x86_64_v4, avx2, base };

#define QUARN_CPU_TARGET(variant) QUARN_CPU_TARGET_##variant
#define QUARN_CPU_TARGET_x86_64_v4 __attribute__((target("arch=x86-64-v4")))
#define QUARN_CPU_TARGET_avx2 __attribute__((target("avx2")))
#define QUARN_CPU_TARGET_base

// Code<variant>::function() for the variant of the running processor.
template <template <CpuVariant> class Code>
auto function_for_cpu()
{
#if QUARN_CPU_VARIANTS
    __builtin_cpu_init();
    if (__builtin_cpu_supports("x86-64-v4"))
        return Code<CpuVariant::x86_64_v4>::function();
    if (__builtin_cpu_supports("avx2"))
        return Code<CpuVariant::avx2>::function();
#endif
    return Code<CpuVariant::base>::function();
}

}  // namespace quarn

#endif
