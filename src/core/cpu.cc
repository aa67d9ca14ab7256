/*
 * Reads the processor's features, from cpuid on x86-64 and from the kernel's capability word on
 * aarch64, once into a static. A feature that cannot be queried keeps its default of false.
 */
#include "core/cpu.h"

#if defined(__x86_64__)
#include <cpuid.h>
#elif defined(__aarch64__)
#include <sys/auxv.h>
#ifndef HWCAP_AES
#define HWCAP_AES (1 << 3)
#endif
#ifndef HWCAP_PMULL
#define HWCAP_PMULL (1 << 4)
#endif
#ifndef HWCAP_ASIMD
#define HWCAP_ASIMD (1 << 1)
#endif
#endif

namespace zintra {
namespace {

#if defined(__x86_64__)
// True when the OS saves the YMM (and, for `zmm`, the ZMM) state.
bool os_saves(bool zmm) {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  // xgetbv raises an invalid-opcode fault unless this bit is set, so the test must come first.
  if (!(c & (1u << 27))) return false;  // OSXSAVE
  unsigned lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  // Bits 1 and 2 cover the XMM and YMM state; 0xE6 adds bits 5 to 7, the AVX-512 state.
  const unsigned need = zmm ? 0xE6u : 0x6u;
  return (lo & need) == need;
}
#endif

CpuFeatures detect() {
  CpuFeatures f;
#if defined(__x86_64__)
  unsigned a, b, c, d;
  if (__get_cpuid(1, &a, &b, &c, &d)) {
    f.pclmul = (c >> 1) & 1;
    f.aesni = (c >> 25) & 1;
  }
  const bool ymm = os_saves(false);
  const bool zmm = os_saves(true);
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
    // The instruction bit alone is not enough: the OS must also preserve the wide registers.
    f.avx2 = ymm && ((b >> 5) & 1);
    f.vpclmul = f.avx2 && ((c >> 10) & 1);
    f.vaes = f.avx2 && ((c >> 9) & 1);
    f.avx512 = zmm && ((b >> 16) & 1) && ((b >> 31) & 1) && ((b >> 30) & 1);
  }
#elif defined(__aarch64__)
  const unsigned long hwcap = getauxval(AT_HWCAP);
  f.neon = (hwcap & HWCAP_ASIMD) != 0;
  f.pmull = (hwcap & HWCAP_PMULL) != 0;
  f.arm_aes = (hwcap & HWCAP_AES) != 0;
#endif
  return f;
}

}  // namespace

const CpuFeatures& detected_cpu_features() {
  static const CpuFeatures features = detect();
  return features;
}

}  // namespace zintra
