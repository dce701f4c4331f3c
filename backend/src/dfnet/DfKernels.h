// The inner loops of the native DeepFilterNet network: matrix-vector products and scaled
// vector additions. Each has a portable version and an AVX2/FMA version; the first call picks
// the AVX2/FMA one when the processor has both (checked once, at run time), so one build runs
// everywhere and uses the wide units where they exist. Results differ from the portable ones
// only in the rounding of the summation order.
//
// Threads: any; no state besides the choice, made once under the C++ static-initialisation
// guarantee. No allocation, no lock, no system call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vantorell::hushwarden::dfkernels {

// A row-major matrix laid out for matVecPacked, its weights in IEEE half precision: blocks of
// eight rows, and inside a block the columns eight at a time, each 8 x 8 tile row by row. The
// recurrent layers' matrices are too large for the core's own cache, so every frame streams
// them from the shared one; half precision halves those bytes, and a block being one
// contiguous run lets the prefetcher stream it in order. A weight changes by at most 2^-11 of
// itself (round to nearest even), far below what the output's agreement with the float model
// allows. Rows and columns are padded with zeros to multiples of eight. Built once at load.
struct PackedMatrix {
    std::uint32_t rows = 0, cols = 0;
    std::vector<std::uint16_t> data;  // half-precision bit patterns
};
PackedMatrix pack(const float* w, std::uint32_t rows, std::uint32_t cols);
// IEEE half precision, round to nearest even (overflow to infinity), and back; exact for
// every half value.
std::uint16_t toHalf(float v) noexcept;
float fromHalf(std::uint16_t h) noexcept;
// y[k] = v for k < n.
void fill(float* y, float v, std::uint32_t n) noexcept;
// x[k] = max(x[k], 0) for k < n.
void relu(float* x, std::uint32_t n) noexcept;
// x[k] = 1 / (1 + exp(-x[k])) and x[k] = tanh(x[k]) for k < n. The AVX2 versions use a
// polynomial exponential (within a few units in the last place of std::exp; tanh within 1e-6
// absolute).
void sigmoid(float* x, std::uint32_t n) noexcept;
void tanh(float* x, std::uint32_t n) noexcept;

// y[r] = sum_c w[r * cols + c] * x[c] for r < rows (y is overwritten).
void matVec(const float* w, const float* x, float* y, std::uint32_t rows,
            std::uint32_t cols) noexcept;
// y[r] = sum_c m(r, c) * x[c] for r < m.rows, x of m.cols values (y is overwritten).
void matVecPacked(const PackedMatrix& m, const float* x, float* y) noexcept;
// y[m * n + j] += sum_k w[m * k + i] * x[i * n + j]: Y (rows x n) += W (rows x k) X (k x n).
void matMulAdd(const float* w, const float* x, float* y, std::uint32_t rows, std::uint32_t k,
               std::uint32_t n) noexcept;
// y[k] += a * x[k] for k < n.
void axpy(float a, const float* x, float* y, std::uint32_t n) noexcept;
// Whether the AVX2/FMA (and F16C) versions are in use.
bool usesAvx2() noexcept;

// The portable versions themselves, whatever the processor (for tests).
namespace portable {
void matVec(const float* w, const float* x, float* y, std::uint32_t rows,
            std::uint32_t cols) noexcept;
void matMulAdd(const float* w, const float* x, float* y, std::uint32_t rows, std::uint32_t k,
               std::uint32_t n) noexcept;
void axpy(float a, const float* x, float* y, std::uint32_t n) noexcept;
void matVecPacked(const PackedMatrix& m, const float* x, float* y) noexcept;
void fill(float* y, float v, std::uint32_t n) noexcept;
void relu(float* x, std::uint32_t n) noexcept;
void sigmoid(float* x, std::uint32_t n) noexcept;
void tanh(float* x, std::uint32_t n) noexcept;
}  // namespace portable

}  // namespace vantorell::hushwarden::dfkernels
