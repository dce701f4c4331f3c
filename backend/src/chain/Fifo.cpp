/*
 * Moves float samples through a ring held in one vector, with a fill count beside the two
 * positions. Both kinds of push meet in write, which makes room, copies and advances; the pops
 * take from the read end. Equal positions mean either full or empty, and count_ alone tells which.
 */
#include "chain/Fifo.h"

#include <algorithm>
#include <cstring>

namespace vantorell::hushwarden {

void Fifo::allocate(std::size_t capacitySamples) {
    storage_.assign(capacitySamples, 0.0f);
    read_ = write_ = count_ = 0;
}

void Fifo::release() {
    // Swapping with an empty temporary gives the memory back; clearing the vector would keep its
    // capacity.
    std::vector<float>().swap(storage_);
    read_ = write_ = count_ = 0;
}

void Fifo::clear() noexcept {
    read_ = write_ = count_ = 0;
}

void Fifo::push(const float* src, std::size_t len) noexcept {
    // write takes null as a call for zeros, so a null src has to stop here.
    if (src == nullptr) {
        return;
    }
    write(src, len);
}

void Fifo::pushZeros(std::size_t len) noexcept {
    write(nullptr, len);
}

void Fifo::write(const float* src, std::size_t len) noexcept {
    const std::size_t cap = storage_.size();
    if (len == 0 || cap == 0) {
        return;
    }
    if (len >= cap) {
        // Only the newest `cap` samples can be kept; they fill the ring from slot 0.
        if (src != nullptr) {
            std::memcpy(storage_.data(), src + (len - cap), cap * sizeof(float));
        } else {
            std::fill(storage_.begin(), storage_.end(), 0.0f);
        }
        read_ = 0;
        write_ = 0;
        count_ = cap;
        return;
    }
    // With cap 8, read_ 1, count_ 6, write_ 7 and len 4, two samples go: read_ becomes 3 and
    // count_ 4. One new sample then lands in slot 7 and three from slot 0, leaving write_ at 3.
    if (count_ + len > cap) {
        // Make room by dropping the oldest samples.
        read_ = (read_ + (count_ + len - cap)) % cap;
        count_ = cap - len;
    }
    const std::size_t first = std::min(len, cap - write_);
    if (src != nullptr) {
        std::memcpy(storage_.data() + write_, src, first * sizeof(float));
        std::memcpy(storage_.data(), src + first, (len - first) * sizeof(float));
    } else {
        std::fill_n(storage_.data() + write_, first, 0.0f);
        std::fill_n(storage_.data(), len - first, 0.0f);
    }
    count_ += len;
    write_ = (write_ + len) % cap;
}

float Fifo::pop() noexcept {
    if (count_ == 0) {
        return 0.0f;
    }
    const float v = storage_[read_];
    read_ = (read_ + 1) % storage_.size();
    --count_;
    return v;
}

void Fifo::pop(float* dst, std::size_t len) noexcept {
    const std::size_t n = std::min(len, count_);
    // Without storage count_ is 0, so this also keeps the modulo from dividing by zero.
    if (n > 0) {
        const std::size_t cap = storage_.size();
        const std::size_t first = std::min(n, cap - read_);
        std::memcpy(dst, storage_.data() + read_, first * sizeof(float));
        std::memcpy(dst + first, storage_.data(), (n - first) * sizeof(float));
        read_ = (read_ + n) % cap;
        count_ -= n;
    }
    std::fill(dst + n, dst + len, 0.0f);
}

}  // namespace vantorell::hushwarden
