// The inner loops of the native DeepFilterNet network: matrix-vector products and scaled
// vector additions. Each has a portable version and an AVX2/FMA version; the first call picks
// the AVX2/FMA one when the processor has both (checked once, at run time), so one build runs
// everywhere and uses the wide units where they exist. Results differ from the portable ones
// only in the rounding of the summation order.
//
// Threads: any; no state besides the choice, made once under the C++ static-initialisation
// guarantee. No allocation, no lock, no system call.
#pragma once

#include <cstdint>

namespace vantorell::hushwarden::dfkernels {

// y[r] = sum_c w[r * cols + c] * x[c] for r < rows (y is overwritten).
void matVec(const float* w, const float* x, float* y, std::uint32_t rows,
            std::uint32_t cols) noexcept;
// y[m * n + j] += sum_k w[m * k + i] * x[i * n + j]: Y (rows x n) += W (rows x k) X (k x n).
void matMulAdd(const float* w, const float* x, float* y, std::uint32_t rows, std::uint32_t k,
               std::uint32_t n) noexcept;
// y[k] += a * x[k] for k < n.
void axpy(float a, const float* x, float* y, std::uint32_t n) noexcept;
// Whether the AVX2/FMA versions are in use.
bool usesAvx2() noexcept;

// The portable versions themselves, whatever the processor (for tests).
namespace portable {
void matVec(const float* w, const float* x, float* y, std::uint32_t rows,
            std::uint32_t cols) noexcept;
void matMulAdd(const float* w, const float* x, float* y, std::uint32_t rows, std::uint32_t k,
               std::uint32_t n) noexcept;
void axpy(float a, const float* x, float* y, std::uint32_t n) noexcept;
}  // namespace portable

}  // namespace vantorell::hushwarden::dfkernels
