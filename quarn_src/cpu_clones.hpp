// cpu_clones.hpp - per-function code for the vector instructions of the
// running processor.
//
// QUARN_CPU_CLONES before a function definition makes the compiler emit one
// clone of it per instruction set listed, and the loader picks the best
// that the processor has; nothing is required of the processor at build
// time.  Elsewhere it is empty and the function is built once, for the
// target of the build.
#ifndef QUARN_CPU_CLONES_HPP
#define QUARN_CPU_CLONES_HPP

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__) && !defined(__clang__) && \
    defined(__ELF__)
#define QUARN_CPU_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define QUARN_CPU_CLONES
#endif

#endif
