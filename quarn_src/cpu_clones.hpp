// cpu_clones.hpp - per-function code for the vector instructions of the
// running processor.
//
// QUARN_CPU_CLONES before a function definition makes the compiler emit one
// clone of it per instruction set listed, and the loader picks the best
// that the processor has; nothing is required of the processor at build
// time.  Besides AVX2, the clone for processors with AVX-512 (x86-64
// level 4) gets 32 vector registers, which the selection networks need to
// keep their values out of memory.  Elsewhere it is empty and the function
// is built once, for the target of the build.  The build never contracts
// a multiplication and an addition into one, so no clone rounds
// differently.
#ifndef QUARN_CPU_CLONES_HPP
#define QUARN_CPU_CLONES_HPP

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__) && !defined(__clang__) && \
    defined(__ELF__)
#define QUARN_CPU_CLONES __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#else
#define QUARN_CPU_CLONES
#endif

#endif
