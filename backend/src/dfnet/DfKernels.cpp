/*
 * Computes the arithmetic of a neural network: matrix products, activations, fills and
 * half-precision conversion. The products, activations and fills exist as portable loops and, on
 * x86-64 with GCC or Clang, also as AVX2 versions. A table of function pointers, filled once on
 * first use, decides which of the two the public functions call; the portable namespace goes past
 * that table. pack writes matrices in a tile layout that both packed products read, so a change to
 * the layout has to be made in all three places.
 */
#include "dfnet/DfKernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The AVX2 functions carry target attributes, so they compile without any special flag for the
// file. The CPU must therefore be tested at run time before one of them is called.
#define HW_DF_AVX2 1
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace vantorell::hushwarden::dfkernels {

namespace {

// w is row-major without gaps. y is overwritten rather than added to, and it must not overlap x,
// because later rows still read x after y[r] is written.
void matVecPortable(const float* w, const float* x, float* y, std::uint32_t rows,
                    std::uint32_t cols) noexcept {
    for (std::uint32_t r = 0; r < rows; ++r) {
        // The index is widened before the multiplication, so r * cols cannot wrap at 32 bits.
        const float* row = w + static_cast<std::size_t>(r) * cols;
        float acc = 0.0f;
        for (std::uint32_t c = 0; c < cols; ++c) acc += row[c] * x[c];
        y[r] = acc;
    }
}

// Tied to the eight floats of a 256-bit register: the packed AVX2 product hard-codes eight sums
// and tile offsets up to 56, so this value cannot change alone.
constexpr std::uint32_t kTile = 8;

// Gives the next multiple of eight: 17 becomes 24, while 16 and 0 stay as they are.
std::uint32_t roundUp(std::uint32_t n) {
    return (n + kTile - 1) / kTile * kTile;
}

// Summed in the same order as the AVX2 version: eight partial sums per row, one per column
// lane, added up at the end.
void matVecPackedPortable(const PackedMatrix& m, const float* x, float* y) noexcept {
    const std::uint32_t chunks = roundUp(m.cols) / kTile;
    for (std::uint32_t r0 = 0; r0 < m.rows; r0 += kTile) {
        // The blocks before this one hold r0 / 8 * chunks tiles of 64 values. With 19 columns
        // there are 3 chunks, so the block for r0 = 8 starts at 8 * 3 * 8 = 192.
        const std::uint16_t* block = m.data.data() + static_cast<std::size_t>(r0) * chunks * kTile;
        float lanes[kTile][kTile] = {};
        for (std::uint32_t c = 0; c < chunks; ++c) {
            const std::uint16_t* tile = block + c * kTile * kTile;
            for (std::uint32_t k = 0; k < kTile; ++k) {
                const std::uint32_t col = c * kTile + k;
                // Columns past m.cols are padding in the tile and have no counterpart in x, so 0
                // is used instead of reading past its end.
                const float xv = col < m.cols ? x[col] : 0.0f;
                for (std::uint32_t r = 0; r < kTile; ++r) {
                    lanes[r][k] += fromHalf(tile[r * kTile + k]) * xv;
                }
            }
        }
        // The last block may contain padding rows: with 10 rows the second block writes y[8] and
        // y[9] and drops the other six sums.
        for (std::uint32_t r = 0; r < kTile && r0 + r < m.rows; ++r) {
            float s = 0.0f;
            for (std::uint32_t k = 0; k < kTile; ++k) s += lanes[r][k];
            y[r0 + r] = s;
        }
    }
}

void reluPortable(float* x, std::uint32_t n) noexcept {
    for (std::uint32_t k = 0; k < n; ++k) x[k] = x[k] > 0.0f ? x[k] : 0.0f;
}

void fillPortable(float* y, float v, std::uint32_t n) noexcept {
    for (std::uint32_t k = 0; k < n; ++k) y[k] = v;
}

void sigmoidPortable(float* x, std::uint32_t n) noexcept {
    // For a very negative input exp overflows to infinity and the quotient becomes 0, so no
    // special case is needed.
    for (std::uint32_t k = 0; k < n; ++k) x[k] = 1.0f / (1.0f + std::exp(-x[k]));
}

void tanhPortable(float* x, std::uint32_t n) noexcept {
    for (std::uint32_t k = 0; k < n; ++k) x[k] = std::tanh(x[k]);
}

void axpyPortable(float a, const float* x, float* y, std::uint32_t n) noexcept {
    for (std::uint32_t k = 0; k < n; ++k) y[k] += a * x[k];
}

// Adds the product of w (rows by k) and x (k by n) onto y (rows by n), so y must hold its starting
// values beforehand. With w = [2 3], x rows [1 4] and [5 6], and y = [10 0], y becomes [27 26].
void matMulAddPortable(const float* w, const float* x, float* y, std::uint32_t rows,
                       std::uint32_t k, std::uint32_t n) noexcept {
    for (std::uint32_t m = 0; m < rows; ++m) {
        // Taking x one whole row at a time keeps the inner loop on contiguous memory.
        for (std::uint32_t i = 0; i < k; ++i) axpyPortable(w[m * k + i], x + i * n, y + m * n, n);
    }
}

#ifdef HW_DF_AVX2
// Folds eight lanes to four, two and one. Lanes 1 to 8 give 6 8 10 12, then 16 20, then 36. This
// order differs from adding left to right, so the rounding can differ too.
__attribute__((target("avx2,fma"))) inline float horizontalSum(__m256 v) {
    const __m128 lo = _mm256_castps256_ps128(v);
    const __m128 hi = _mm256_extractf128_ps(v, 1);
    __m128 s = _mm_add_ps(lo, hi);
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
    return _mm_cvtss_f32(s);
}

// Eight rows at a time: every load of x serves eight rows, and eight independent sums keep
// the FMA units busy while each one waits on its previous result.
__attribute__((target("avx2,fma"))) void matVecAvx2(const float* w, const float* x, float* y,
                                                    std::uint32_t rows,
                                                    std::uint32_t cols) noexcept {
    // Columns that fill whole vectors; the rest are added by scalar loops. 19 columns split into
    // 16 and 3.
    const std::uint32_t vecCols = cols - cols % 8;
    std::uint32_t r = 0;
    // Written as r + 8 <= rows because rows - 8 would wrap around for fewer than eight rows.
    for (; r + 8 <= rows; r += 8) {
        const float* base = w + static_cast<std::size_t>(r) * cols;
        // Named accumulators, so that they live in registers for the whole row.
        __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(),
               a3 = _mm256_setzero_ps(), a4 = _mm256_setzero_ps(), a5 = _mm256_setzero_ps(),
               a6 = _mm256_setzero_ps(), a7 = _mm256_setzero_ps();
        for (std::uint32_t c = 0; c < vecCols; c += 8) {
            const __m256 xv = _mm256_loadu_ps(x + c);
            const float* p = base + c;
            a0 = _mm256_fmadd_ps(_mm256_loadu_ps(p), xv, a0);
            a1 = _mm256_fmadd_ps(_mm256_loadu_ps(p + cols), xv, a1);
            a2 = _mm256_fmadd_ps(_mm256_loadu_ps(p + 2 * cols), xv, a2);
            a3 = _mm256_fmadd_ps(_mm256_loadu_ps(p + 3 * cols), xv, a3);
            a4 = _mm256_fmadd_ps(_mm256_loadu_ps(p + 4 * cols), xv, a4);
            a5 = _mm256_fmadd_ps(_mm256_loadu_ps(p + 5 * cols), xv, a5);
            a6 = _mm256_fmadd_ps(_mm256_loadu_ps(p + 6 * cols), xv, a6);
            a7 = _mm256_fmadd_ps(_mm256_loadu_ps(p + 7 * cols), xv, a7);
        }
        const __m256 sums[8] = {a0, a1, a2, a3, a4, a5, a6, a7};
        for (int k = 0; k < 8; ++k) {
            float s = horizontalSum(sums[k]);
            const float* row = base + k * cols;
            // The leftover columns go onto the reduced vector sum, which completes the row.
            for (std::uint32_t c = vecCols; c < cols; ++c) s += row[c] * x[c];
            y[r + k] = s;
        }
    }
    // Up to seven leftover rows, one at a time with the same column split.
    for (; r < rows; ++r) {
        const float* row = w + static_cast<std::size_t>(r) * cols;
        __m256 a = _mm256_setzero_ps();
        for (std::uint32_t c = 0; c < vecCols; c += 8) {
            a = _mm256_fmadd_ps(_mm256_loadu_ps(row + c), _mm256_loadu_ps(x + c), a);
        }
        float s = horizontalSum(a);
        for (std::uint32_t c = vecCols; c < cols; ++c) s += row[c] * x[c];
        y[r] = s;
    }
}

// Widens eight half-precision values to single precision. This needs F16C, a CPU feature separate
// from AVX2 and FMA. The load is unaligned, so p needs no more than the alignment of its element
// type.
__attribute__((target("avx2,fma,f16c"))) inline __m256 half8(const std::uint16_t* p) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

__attribute__((target("avx2,fma"))) void fillAvx2(float* y, float v, std::uint32_t n) noexcept {
    const __m256 vv = _mm256_set1_ps(v);
    std::uint32_t k = 0;
    for (; k + 8 <= n; k += 8) _mm256_storeu_ps(y + k, vv);
    for (; k < n; ++k) y[k] = v;
}

// ReLU as max(0, x): NaN stays NaN, as in the portable version.
__attribute__((target("avx2,fma"))) void reluAvx2(float* x, std::uint32_t n) noexcept {
    const __m256 zero = _mm256_setzero_ps();
    std::uint32_t k = 0;
    for (; k + 8 <= n; k += 8) _mm256_storeu_ps(x + k, _mm256_max_ps(zero, _mm256_loadu_ps(x + k)));
    for (; k < n; ++k) x[k] = x[k] > 0.0f ? x[k] : 0.0f;
}

// exp(x) for eight values: x = n ln2 + r with |r| <= ln2 / 2 (ln2 split in two parts for an
// exact reduction), a degree-6 polynomial for exp(r), and 2^n put into the exponent bits. The
// input is clamped to +-88.37, where exp stays finite and above the normal range.
__attribute__((target("avx2,fma"))) inline __m256 exp8(__m256 x) {
    x = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(-88.3762626647949f)),
                      _mm256_set1_ps(88.3762626647949f));
    // n is the integer nearest to x / ln2. For x = 1 it is 1, which leaves r of about 0.307;
    // exp(r) is about 1.359, and doubling it gives 2.718.
    const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                     _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
    // The second constant is negative and corrects the first: 0.693359375 - 0.000212194 is ln2 to
    // about nine digits.
    r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
    // Horner's scheme from the highest power down; the coefficients lie close to 1/7!, 1/6! and so
    // on to 1/2!.
    __m256 p = _mm256_set1_ps(1.9875691500e-4f);
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
    // p now stands for everything from r squared upward, so the result is 1 + r + r * r * p.
    p = _mm256_fmadd_ps(p, _mm256_mul_ps(r, r), _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
    // n lies in [-128, 128]; 2^n is built as two halves so that neither leaves the normal range.
    const __m256i ni = _mm256_cvtps_epi32(n);
    // The arithmetic shift rounds down, and ni - half picks up the remainder: -127 splits into -64
    // and -63, and 128 into 64 and 64.
    const __m256i half = _mm256_srai_epi32(ni, 1);
    const __m256i bias = _mm256_set1_epi32(127);
    const __m256 s1 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(half, bias), 23));
    const __m256 s2 = _mm256_castsi256_ps(
        _mm256_slli_epi32(_mm256_add_epi32(_mm256_sub_epi32(ni, half), bias), 23));
    // p must be multiplied by one factor after the other. Forming s1 * s2 first would overflow to
    // infinity for n = 128.
    return _mm256_mul_ps(_mm256_mul_ps(p, s1), s2);
}

__attribute__((target("avx2,fma"))) inline __m256 sigmoid8(__m256 x) {
    const __m256 one = _mm256_set1_ps(1.0f);
    // The clamp in exp8 keeps the denominator finite even for a very negative x.
    return _mm256_div_ps(one, _mm256_add_ps(one, exp8(_mm256_sub_ps(_mm256_setzero_ps(), x))));
}

__attribute__((target("avx2,fma"))) void sigmoidAvx2(float* x, std::uint32_t n) noexcept {
    std::uint32_t k = 0;
    for (; k + 8 <= n; k += 8) _mm256_storeu_ps(x + k, sigmoid8(_mm256_loadu_ps(x + k)));
    // The last n % 8 values use std::exp, so equal inputs can differ in their last bits between
    // the vector part and the tail.
    for (; k < n; ++k) x[k] = 1.0f / (1.0f + std::exp(-x[k]));
}

// tanh(x) = 2 sigmoid(2x) - 1.
__attribute__((target("avx2,fma"))) void tanhAvx2(float* x, std::uint32_t n) noexcept {
    const __m256 two = _mm256_set1_ps(2.0f);
    const __m256 one = _mm256_set1_ps(1.0f);
    std::uint32_t k = 0;
    for (; k + 8 <= n; k += 8) {
        // At x = 0 the sigmoid is 0.5, and 2 * 0.5 - 1 gives 0 as tanh should.
        const __m256 s = sigmoid8(_mm256_mul_ps(two, _mm256_loadu_ps(x + k)));
        _mm256_storeu_ps(x + k, _mm256_fmsub_ps(two, s, one));
    }
    for (; k < n; ++k) x[k] = std::tanh(x[k]);
}

// One contiguous 8 x 8 tile per step: eight FMAs on one load of x, the eight row sums in
// registers; a partial last chunk of x is read with a mask, never past its end.
__attribute__((target("avx2,fma,f16c"))) void matVecPackedAvx2(const PackedMatrix& m,
                                                               const float* x, float* y) noexcept {
    // With 19 columns full is 2, chunks is 3 and rest is 3: two plain loads and one masked load
    // per block.
    const std::uint32_t full = m.cols / kTile;
    const std::uint32_t chunks = roundUp(m.cols) / kTile;
    const std::uint32_t rest = m.cols % kTile;
    // No 32-byte aligned locals here: GCC for 64-bit Windows does not align its stack for them.
    std::int32_t maskBits[kTile];
    // The masked load reads a lane when its mask value has the top bit set, and gives 0 for the
    // others, which matches the zero padding in the tile. When rest is 0 the mask goes unused,
    // since each chunk is then full.
    for (std::uint32_t k = 0; k < kTile; ++k) maskBits[k] = k < rest ? -1 : 0;
    const __m256i mask = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(maskBits));
    for (std::uint32_t r0 = 0; r0 < m.rows; r0 += kTile) {
        const std::uint16_t* p = m.data.data() + static_cast<std::size_t>(r0) * chunks * kTile;
        __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(),
               a3 = _mm256_setzero_ps(), a4 = _mm256_setzero_ps(), a5 = _mm256_setzero_ps(),
               a6 = _mm256_setzero_ps(), a7 = _mm256_setzero_ps();
        for (std::uint32_t c = 0; c < chunks; ++c, p += kTile * kTile) {
            const __m256 xv =
                c < full ? _mm256_loadu_ps(x + c * kTile) : _mm256_maskload_ps(x + c * kTile, mask);
            // A tile is stored row by row, so p + 8 is the same eight columns of the next matrix
            // row, and each sum belongs to one row.
            a0 = _mm256_fmadd_ps(half8(p), xv, a0);
            a1 = _mm256_fmadd_ps(half8(p + 8), xv, a1);
            a2 = _mm256_fmadd_ps(half8(p + 16), xv, a2);
            a3 = _mm256_fmadd_ps(half8(p + 24), xv, a3);
            a4 = _mm256_fmadd_ps(half8(p + 32), xv, a4);
            a5 = _mm256_fmadd_ps(half8(p + 40), xv, a5);
            a6 = _mm256_fmadd_ps(half8(p + 48), xv, a6);
            a7 = _mm256_fmadd_ps(half8(p + 56), xv, a7);
        }
        const float sums[kTile] = {horizontalSum(a0), horizontalSum(a1), horizontalSum(a2),
                                   horizontalSum(a3), horizontalSum(a4), horizontalSum(a5),
                                   horizontalSum(a6), horizontalSum(a7)};
        // Sums of padding rows are dropped here, so y needs room for m.rows values and not for the
        // rounded-up count.
        for (std::uint32_t r = 0; r < kTile && r0 + r < m.rows; ++r) y[r0 + r] = sums[r];
    }
}

__attribute__((target("avx2,fma"))) void axpyAvx2(float a, const float* x, float* y,
                                                  std::uint32_t n) noexcept {
    const __m256 av = _mm256_set1_ps(a);
    std::uint32_t k = 0;
    for (; k + 8 <= n; k += 8) {
        _mm256_storeu_ps(y + k,
                         _mm256_fmadd_ps(av, _mm256_loadu_ps(x + k), _mm256_loadu_ps(y + k)));
    }
    for (; k < n; ++k) y[k] += a * x[k];
}

// Four output rows by V vectors of eight columns, summed over all k in registers: each step
// loads V vectors of x and four weights for 4 * V FMAs, where one row at a time loaded a
// vector of x per FMA. Every output is y plus its products in order of i, as in the one-row
// loop below.
template <int V>
__attribute__((target("avx2,fma"))) inline void matMulAddTile4(const float* w, const float* x,
                                                               float* y, std::uint32_t k,
                                                               std::uint32_t n) noexcept {
    // With V = 3 there are twelve sums, three vectors of x and one weight, which together fill the
    // sixteen vector registers of AVX2. A wider tile would spill to memory.
    __m256 a[4][V];
#pragma GCC unroll 4
    for (int r = 0; r < 4; ++r) {
#pragma GCC unroll 4
        // The sums start from y, since the product is added to what is there. With k = 0 the
        // values are written back unchanged.
        for (int v = 0; v < V; ++v) a[r][v] = _mm256_loadu_ps(y + r * n + 8 * v);
    }
    for (std::uint32_t i = 0; i < k; ++i) {
        __m256 xv[V];
#pragma GCC unroll 4
        for (int v = 0; v < V; ++v) xv[v] = _mm256_loadu_ps(x + i * n + 8 * v);
#pragma GCC unroll 4
        for (int r = 0; r < 4; ++r) {
            const __m256 wv = _mm256_broadcast_ss(w + r * k + i);
#pragma GCC unroll 4
            for (int v = 0; v < V; ++v) a[r][v] = _mm256_fmadd_ps(wv, xv[v], a[r][v]);
        }
    }
#pragma GCC unroll 4
    for (int r = 0; r < 4; ++r) {
#pragma GCC unroll 4
        for (int v = 0; v < V; ++v) _mm256_storeu_ps(y + r * n + 8 * v, a[r][v]);
    }
}

__attribute__((target("avx2,fma"))) void matMulAddAvx2(const float* w, const float* x, float* y,
                                                       std::uint32_t rows, std::uint32_t k,
                                                       std::uint32_t n) noexcept {
    // Columns from vecN on, at most seven, are left to the scalar loops.
    const std::uint32_t vecN = n - n % 8;
    std::uint32_t m = 0;
    for (; m + 4 <= rows; m += 4) {
        const float* wr = w + m * k;
        float* yr = y + m * n;
        std::uint32_t j = 0;
        // Widest tiles first. For n = 45, vecN is 40: one tile of 24 and one of 16 reach j = 40,
        // and five columns remain for the scalar loop. The pointers move by j while the row stride
        // stays n.
        for (; j + 24 <= vecN; j += 24) matMulAddTile4<3>(wr, x + j, yr + j, k, n);
        // Fewer than 24 vector columns are left at this point, so the tiles of 16 and of 8 are
        // each needed at most once.
        if (j + 16 <= vecN) {
            matMulAddTile4<2>(wr, x + j, yr + j, k, n);
            j += 16;
        }
        if (j + 8 <= vecN) {
            matMulAddTile4<1>(wr, x + j, yr + j, k, n);
            j += 8;
        }
        for (std::uint32_t r = 0; r < 4; ++r) {
            // j equals vecN here, so this covers just the columns that no tile reached, for the
            // same four rows.
            for (std::uint32_t jj = j; jj < n; ++jj) {
                float s = yr[r * n + jj];
                for (std::uint32_t i = 0; i < k; ++i) s += wr[r * k + i] * x[i * n + jj];
                yr[r * n + jj] = s;
            }
        }
    }
    // Up to three rows remain when rows is not a multiple of four. They repeat the scheme one row
    // at a time, in steps of 32, 8 and single columns.
    for (; m < rows; ++m) {
        float* yr = y + m * n;
        const float* wr = w + m * k;
        std::uint32_t j = 0;
        // Up to four vectors of the output row stay in registers over the whole sum.
        for (; j + 32 <= vecN; j += 32) {
            __m256 a0 = _mm256_loadu_ps(yr + j), a1 = _mm256_loadu_ps(yr + j + 8);
            __m256 a2 = _mm256_loadu_ps(yr + j + 16), a3 = _mm256_loadu_ps(yr + j + 24);
            for (std::uint32_t i = 0; i < k; ++i) {
                const __m256 wv = _mm256_set1_ps(wr[i]);
                // Steps down x by whole rows of n while staying in the same 32 columns.
                const float* xr = x + i * n + j;
                a0 = _mm256_fmadd_ps(wv, _mm256_loadu_ps(xr), a0);
                a1 = _mm256_fmadd_ps(wv, _mm256_loadu_ps(xr + 8), a1);
                a2 = _mm256_fmadd_ps(wv, _mm256_loadu_ps(xr + 16), a2);
                a3 = _mm256_fmadd_ps(wv, _mm256_loadu_ps(xr + 24), a3);
            }
            _mm256_storeu_ps(yr + j, a0);
            _mm256_storeu_ps(yr + j + 8, a1);
            _mm256_storeu_ps(yr + j + 16, a2);
            _mm256_storeu_ps(yr + j + 24, a3);
        }
        for (; j < vecN; j += 8) {
            __m256 a = _mm256_loadu_ps(yr + j);
            for (std::uint32_t i = 0; i < k; ++i) {
                a = _mm256_fmadd_ps(_mm256_set1_ps(wr[i]), _mm256_loadu_ps(x + i * n + j), a);
            }
            _mm256_storeu_ps(yr + j, a);
        }
        for (; j < n; ++j) {
            float s = yr[j];
            for (std::uint32_t i = 0; i < k; ++i) s += wr[i] * x[i * n + j];
            yr[j] = s;
        }
    }
}

bool cpuHasAvx2() noexcept {
    __builtin_cpu_init();
    // All the features the target attributes name have to be present, because executing an
    // instruction the CPU lacks ends the process.
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) return false;
    // Not every compiler's __builtin_cpu_supports knows "f16c" (clang 14 does not): CPUID leaf
    // 1 says it in ECX.
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    // __get_cpuid returns 0 when the CPU has no such leaf, and ecx then says nothing.
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_F16C) != 0;
}
#endif

// The table starts out complete with the portable functions, so a build without AVX2 code, or a
// CPU that lacks a feature, needs no further handling.
struct Choice {
    bool avx2 = false;
    void (*matVec)(const float*, const float*, float*, std::uint32_t,
                   std::uint32_t) noexcept = matVecPortable;
    void (*axpy)(float, const float*, float*, std::uint32_t) noexcept = axpyPortable;
    void (*matVecPacked)(const PackedMatrix&, const float*, float*) noexcept = matVecPackedPortable;
    void (*fill)(float*, float, std::uint32_t) noexcept = fillPortable;
    void (*relu)(float*, std::uint32_t) noexcept = reluPortable;
    void (*sigmoid)(float*, std::uint32_t) noexcept = sigmoidPortable;
    void (*tanh)(float*, std::uint32_t) noexcept = tanhPortable;
    void (*matMulAdd)(const float*, const float*, float*, std::uint32_t, std::uint32_t,
                      std::uint32_t) noexcept = matMulAddPortable;
    Choice() {
#ifdef HW_DF_AVX2
        // All pointers switch together. A new kernel needs its own line here, or it stays portable
        // on AVX2 machines as well.
        if (cpuHasAvx2()) {
            avx2 = true;
            matVec = matVecAvx2;
            axpy = axpyAvx2;
            matVecPacked = matVecPackedAvx2;
            fill = fillAvx2;
            relu = reluAvx2;
            sigmoid = sigmoidAvx2;
            tanh = tanhAvx2;
            matMulAdd = matMulAddAvx2;
        }
#endif
    }
};

const Choice& choice() noexcept {
    // A function-local static is built once, on the first call and safely across threads, so the
    // CPU is tested a single time and callers need no set-up step.
    static const Choice c;
    return c;
}

}  // namespace

void matVec(const float* w, const float* x, float* y, std::uint32_t rows,
            std::uint32_t cols) noexcept {
    choice().matVec(w, x, y, rows, cols);
}

void matMulAdd(const float* w, const float* x, float* y, std::uint32_t rows, std::uint32_t k,
               std::uint32_t n) noexcept {
    choice().matMulAdd(w, x, y, rows, k, n);
}

// Stores blocks of eight rows, each a run of 8 by 8 tiles going across the columns. Values are
// rounded to half precision, so a packed product approximates the plain one. This allocates and
// may throw, unlike the kernels that read the result.
PackedMatrix pack(const float* w, std::uint32_t rows, std::uint32_t cols) {
    PackedMatrix m;
    m.rows = rows;
    m.cols = cols;
    const std::uint32_t chunks = roundUp(cols) / kTile;
    // Both dimensions are padded to multiples of eight with zeros, which add nothing to a sum. A
    // 10 by 19 matrix takes 16 * 3 * 8 = 384 values.
    m.data.assign(static_cast<std::size_t>(roundUp(rows)) * chunks * kTile, 0);
    for (std::uint32_t r = 0; r < rows; ++r) {
        const std::uint32_t r0 = r / kTile * kTile;
        for (std::uint32_t c = 0; c < cols; ++c) {
            // Block start, then tile, then row and column within the tile. For r = 9 and c = 18 of
            // 19 columns: (8 * 3 + 16) * 8 + 1 * 8 + 2 = 330.
            const std::size_t at =
                (static_cast<std::size_t>(r0) * chunks + c / kTile * kTile) * kTile +
                (r - r0) * kTile + c % kTile;
            m.data[at] = toHalf(w[static_cast<std::size_t>(r) * cols + c]);
        }
    }
    return m;
}

// Relies on m having the layout that pack writes; x holds m.cols values and y receives m.rows.
void matVecPacked(const PackedMatrix& m, const float* x, float* y) noexcept {
    choice().matVecPacked(m, x, y);
}

void fill(float* y, float v, std::uint32_t n) noexcept {
    choice().fill(y, v, n);
}

void relu(float* x, std::uint32_t n) noexcept {
    choice().relu(x, n);
}

void sigmoid(float* x, std::uint32_t n) noexcept {
    choice().sigmoid(x, n);
}

void tanh(float* x, std::uint32_t n) noexcept {
    choice().tanh(x, n);
}

std::uint16_t toHalf(float v) noexcept {
    std::uint32_t x = 0;
    std::memcpy(&x, &v, sizeof x);
    // The sign moves from bit 31 to bit 15 and is then cleared from x. The bits that remain order
    // the same way as the magnitudes, so plain integer comparisons pick the range.
    const auto sign = static_cast<std::uint16_t>((x >> 16) & 0x8000u);
    x &= 0x7fffffffu;
    if (x >= 0x7f800000u) {  // infinity, or NaN kept quiet
        return static_cast<std::uint16_t>(sign | 0x7c00u | (x > 0x7f800000u ? 0x200u : 0u));
    }
    // The largest finite half is 65504, and 65520 lies midway between it and 65536; the tie goes
    // to the even side, which is infinity.
    if (x >= 0x477ff000u) return static_cast<std::uint16_t>(sign | 0x7c00u);  // >= 65520
    if (x < 0x38800000u) {
        // Below the smallest normal half (2^-14): a multiple of 2^-24. Scaling by 2^24 is exact
        // and nearbyint rounds to nearest even; 1024 becomes the smallest normal, as it should.
        float a = 0.0f;
        std::memcpy(&a, &x, sizeof a);
        // 2^-24 scales to 1, the smallest half above zero, while 2^-25 scales to 0.5 and rounds to
        // 0.
        return static_cast<std::uint16_t>(
            sign | static_cast<std::uint16_t>(std::nearbyint(a * 16777216.0f)));
    }
    // Rebias the exponent (127 -> 15) and round the mantissa from 23 to 10 bits, ties to even;
    // a carry out of the mantissa moves the exponent up, as it should.
    const std::uint32_t rounded = x + 0xfffu + ((x >> 13) & 1u);
    // For 1.0 the bits 0x3f800000 become 0x3c00. The rounding amount added above does not reach
    // bit 13 here, so the shift drops it.
    return static_cast<std::uint16_t>(sign | ((rounded - (112u << 23)) >> 13));
}

// Loses nothing, since single precision can represent every half value.
float fromHalf(std::uint16_t h) noexcept {
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    const std::uint32_t exponent = (h >> 10) & 0x1fu;
    const std::uint32_t mantissa = h & 0x3ffu;
    if (exponent == 0) {
        // Exponent 0 means zero or a subnormal, a plain multiple of 2^-24. Negating v keeps the
        // sign of a negative zero.
        const float v = static_cast<float>(mantissa) * (1.0f / 16777216.0f);
        return sign != 0 ? -v : v;
    }
    // Exponent 31 is infinity or NaN and needs the all-ones exponent of single precision. Others
    // are rebiased by 112: 0x3c00 has exponent 15, which becomes 127 and gives 1.0.
    const std::uint32_t bits = exponent == 31
                                   ? (sign | 0x7f800000u | (mantissa << 13))
                                   : (sign | ((exponent + 112u) << 23) | (mantissa << 13));
    float v = 0.0f;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

void axpy(float a, const float* x, float* y, std::uint32_t n) noexcept {
    choice().axpy(a, x, y, n);
}

// Reads the same table the public functions call through, so the answer matches the code that
// really runs.
bool usesAvx2() noexcept {
    return choice().avx2;
}

namespace portable {

// Calls the loop directly, so the portable result can be had on an AVX2 machine too. The same
// holds for the functions below.
void matVec(const float* w, const float* x, float* y, std::uint32_t rows,
            std::uint32_t cols) noexcept {
    matVecPortable(w, x, y, rows, cols);
}

void matMulAdd(const float* w, const float* x, float* y, std::uint32_t rows, std::uint32_t k,
               std::uint32_t n) noexcept {
    matMulAddPortable(w, x, y, rows, k, n);
}

void axpy(float a, const float* x, float* y, std::uint32_t n) noexcept {
    axpyPortable(a, x, y, n);
}

void matVecPacked(const PackedMatrix& m, const float* x, float* y) noexcept {
    matVecPackedPortable(m, x, y);
}

void fill(float* y, float v, std::uint32_t n) noexcept {
    fillPortable(y, v, n);
}

void relu(float* x, std::uint32_t n) noexcept {
    reluPortable(x, n);
}

void sigmoid(float* x, std::uint32_t n) noexcept {
    sigmoidPortable(x, n);
}

void tanh(float* x, std::uint32_t n) noexcept {
    tanhPortable(x, n);
}

}  // namespace portable

}  // namespace vantorell::hushwarden::dfkernels
