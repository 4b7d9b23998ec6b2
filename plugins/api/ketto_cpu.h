/*
 * How the program and its plug-in modules choose among the forms of a kernel: a loop written
 * once portably and again with the processor's vector instructions.
 *
 * A kernel family is a table of forms, each with its name, the processor feature it needs and
 * its functions, in order from the portable form, which is the reference the others are tested
 * against, to the fastest. The features are levels, each including the ones before it (every
 * processor with AVX2 has SSSE3 and SSE2), so a form may use the forms before it, and the forms
 * this processor runs are the first ones of the table: the last of them is the fastest. A
 * family counts them once and keeps the count, so that no row pays for the choice.
 *
 * C and C++ alike, header only, so that modules need nothing of the program's to use it.
 */
#ifndef KETTO_CPU_H
#define KETTO_CPU_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum KettoCpuFeature {
    KETTO_CPU_PORTABLE, /* any processor */
    KETTO_CPU_SSE2,
    KETTO_CPU_SSSE3,
    KETTO_CPU_AVX2
} KettoCpuFeature;

/* Non-zero when this processor has the feature and every one before it. */
static inline int KettoCpuHas(KettoCpuFeature feature)
{
#if defined(__x86_64__) || defined(__i386__)
    /* Asked here, on first use, rather than in a static constructor that might run before the
     * compiler's own detection has. */
    __builtin_cpu_init();
    int has = 1;
    if (feature >= KETTO_CPU_SSE2)
        has = has && __builtin_cpu_supports("sse2");
    if (feature >= KETTO_CPU_SSSE3)
        has = has && __builtin_cpu_supports("ssse3");
    if (feature >= KETTO_CPU_AVX2)
        has = has && __builtin_cpu_supports("avx2");
    return has;
#else
    return feature == KETTO_CPU_PORTABLE;
#endif
}

/*
 * How many forms of a table of count, from its first, this processor runs. needs points at the
 * first form's feature, and each next form's lies stride bytes further. *kept is zero until the
 * first call counts the forms, and keeps the count for every later call; threads that race on
 * the first call count the same and store the same.
 */
static inline size_t KettoCpuForms(size_t *kept, const KettoCpuFeature *needs, size_t stride,
                                   size_t count)
{
    size_t n = __atomic_load_n(kept, __ATOMIC_RELAXED);
    if (n == 0) {
        const char *feature = (const char *)needs;
        while (n < count && KettoCpuHas(*(const KettoCpuFeature *)(feature + n * stride)))
            n++;
        __atomic_store_n(kept, n, __ATOMIC_RELAXED);
    }
    return n;
}

/* KettoCpuForms for a table that is an array of forms, each with a member needs. */
#define KETTO_CPU_FORMS(kept, table)                                                          \
    KettoCpuForms((kept), &(table)[0].needs, sizeof((table)[0]), sizeof(table) / sizeof((table)[0]))

#ifdef __cplusplus
}
#endif

#endif
