// Hot loops are plain C++ that compilers vectorise for the baseline target.
// Where the build allows it, they are also compiled for the x86-64 v3 (AVX2)
// and v4 (AVX-512) levels and the best version for the running CPU is picked
// at load time. No intrinsics either way.
#pragma once

#if defined(LV_HPKE_SIMD_CLONES)
#define LV_HPKE_SIMD __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define LV_HPKE_SIMD
#endif
