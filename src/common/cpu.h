// Runtime checks of CPU features, for the kernels built for wider vector
// units than the baseline (SSE2 on x86-64): they run only where the CPU that
// runs the process has the feature.
#pragma once

namespace morvik::cpu {

#if defined(__x86_64__) && defined(__GNUC__)
// Asked once per process.
inline bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

}  // namespace morvik::cpu
