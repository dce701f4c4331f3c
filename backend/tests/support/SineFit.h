// Test helper: fits a sine a cos(wt) + b sin(wt) + c to a stretch of samples, frequency
// included (least squares, Gauss-Newton steps on the frequency from a close first guess), and
// reports what is left after removing it. A dropped, repeated or garbled sample shows up as a
// residual far above the converter's noise floor.
//
// SineWatch applies the fit to consecutive windows of a stream of interleaved blocks (one
// channel), following a slowly changing frequency, and keeps the worst residual.
//
// Threads: any; a SineWatch belongs to one thread. fitSine owns nothing; a SineWatch owns its
// window buffer. REQUIRES: the guess is within a few parts per thousand of the true frequency
// and the stretch holds at least a few cycles.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <utility>
#include <vector>

namespace vantorell::hushwarden::test {

struct SineFit {
    double amplitude = 0.0;
    double cyclesPerSample = 0.0;
    double offset = 0.0;
    double maxResidual = 0.0;  // largest |sample - fitted sine|
    double rmsResidual = 0.0;
};

namespace detail {

// Solves the n x n system m x = v in place (partial pivoting); false when singular.
template <int N>
bool solve(double (&m)[N][N], double (&v)[N]) {
    for (int col = 0; col < N; ++col) {
        int pivot = col;
        for (int row = col + 1; row < N; ++row) {
            if (std::fabs(m[row][col]) > std::fabs(m[pivot][col])) pivot = row;
        }
        if (std::fabs(m[pivot][col]) < 1e-300) return false;
        for (int k = 0; k < N; ++k) std::swap(m[col][k], m[pivot][k]);
        std::swap(v[col], v[pivot]);
        for (int row = col + 1; row < N; ++row) {
            const double f = m[row][col] / m[col][col];
            for (int k = col; k < N; ++k) m[row][k] -= f * m[col][k];
            v[row] -= f * v[col];
        }
    }
    for (int row = N - 1; row >= 0; --row) {
        for (int k = row + 1; k < N; ++k) v[row] -= m[row][k] * v[k];
        v[row] /= m[row][row];
    }
    return true;
}

}  // namespace detail

inline SineFit fitSine(const float* x, std::size_t n, double cyclesPerSampleGuess,
                       int frequencySteps = 4) {
    double w = 2.0 * std::numbers::pi * cyclesPerSampleGuess;
    double a = 0.0, b = 0.0, c = 0.0;
    const double mid = (static_cast<double>(n) - 1.0) / 2.0;
    // cos and sin of w t for t = i - mid, by rotation (exact enough over a few thousand steps).
    auto forEach = [&](auto&& body) {
        double cr = std::cos(w * -mid), sr = std::sin(w * -mid);
        const double cs = std::cos(w), ss = std::sin(w);
        for (std::size_t i = 0; i < n; ++i) {
            body(static_cast<double>(i) - mid, cr, sr, static_cast<double>(x[i]));
            const double next = cr * cs - sr * ss;
            sr = sr * cs + cr * ss;
            cr = next;
        }
    };
    for (int step = 0; step <= frequencySteps; ++step) {
        if (step == 0) {
            double m[3][3] = {};
            double v[3] = {};
            forEach([&](double, double co, double si, double xi) {
                const double basis[3] = {co, si, 1.0};
                for (int r = 0; r < 3; ++r) {
                    for (int k = 0; k < 3; ++k) m[r][k] += basis[r] * basis[k];
                    v[r] += basis[r] * xi;
                }
            });
            if (!detail::solve(m, v)) return {};
            a = v[0], b = v[1], c = v[2];
        } else {
            double m[4][4] = {};
            double v[4] = {};
            forEach([&](double t, double co, double si, double xi) {
                const double basis[4] = {co, si, 1.0, t * (-a * si + b * co)};
                const double residual = xi - (a * co + b * si + c);
                for (int r = 0; r < 4; ++r) {
                    for (int k = 0; k < 4; ++k) m[r][k] += basis[r] * basis[k];
                    v[r] += basis[r] * residual;
                }
            });
            if (!detail::solve(m, v)) return {};
            a += v[0], b += v[1], c += v[2], w += v[3];
        }
    }
    SineFit fit;
    fit.amplitude = std::hypot(a, b);
    fit.cyclesPerSample = w / (2.0 * std::numbers::pi);
    fit.offset = c;
    double sum = 0.0;
    forEach([&](double, double co, double si, double xi) {
        const double r = std::fabs(xi - (a * co + b * si + c));
        fit.maxResidual = std::max(fit.maxResidual, r);
        sum += r * r;
    });
    fit.rmsResidual = n > 0 ? std::sqrt(sum / static_cast<double>(n)) : 0.0;
    return fit;
}

class SineWatch {
  public:
    explicit SineWatch(double cyclesPerSampleGuess, std::size_t window = 4800)
        : guess_(cyclesPerSampleGuess), window_(window) {
        buffer_.reserve(window);
    }

    // Takes channel `channel` of `frames` interleaved frames; every full window is fitted.
    // Stretches handed over apart from each other are fitted as if they were one: call
    // restart() in between.
    void add(const float* interleaved, std::size_t frames, std::size_t channels,
             std::size_t channel = 0) {
        for (std::size_t i = 0; i < frames; ++i) {
            buffer_.push_back(interleaved[i * channels + channel]);
            if (buffer_.size() == window_) {
                // The previous window's frequency is close: one refining step is enough.
                last_ = fitSine(buffer_.data(), buffer_.size(), guess_, windows_ == 0 ? 4 : 1);
                guess_ = last_.cyclesPerSample;
                worst_ = std::max(worst_, last_.maxResidual);
                minAmplitude_ = std::min(minAmplitude_, last_.amplitude);
                ++windows_;
                buffer_.clear();
            }
        }
    }

    // Drops a partly filled window, so that the next samples start a new one.
    void restart() { buffer_.clear(); }

    double worstResidual() const { return worst_; }
    double smallestAmplitude() const { return minAmplitude_; }
    std::size_t windows() const { return windows_; }
    const SineFit& last() const { return last_; }

  private:
    double guess_;
    std::size_t window_;
    std::vector<float> buffer_;
    SineFit last_;
    double worst_ = 0.0;
    double minAmplitude_ = 1e300;
    std::size_t windows_ = 0;
};

}  // namespace vantorell::hushwarden::test
