// Processor features, detected once on first use. Instruction-set dispatch points read
// these to choose a path; tests choose paths through each dispatch point's own force call,
// never by changing the detected features.
#pragma once

namespace zintra {

struct CpuFeatures {
  bool pclmul = false;    // x86-64 PCLMULQDQ
  bool vpclmul = false;   // x86-64 VPCLMULQDQ with AVX2 (256-bit carry-less multiply)
  bool avx2 = false;      // x86-64 AVX2
  bool avx512 = false;    // x86-64 AVX-512 F + VL + BW
  bool aesni = false;     // x86-64 AES-NI
  bool vaes = false;      // x86-64 VAES (256-bit)
  bool pmull = false;     // aarch64 PMULL / PMULL2 (64 x 64 and 8 x 8 byte lanes)
  bool arm_aes = false;   // aarch64 AESE / AESMC
  bool neon = false;      // aarch64 Advanced SIMD
};

// The features of the running processor (detected on the first call, thread-safe).
const CpuFeatures& detected_cpu_features();

}  // namespace zintra
