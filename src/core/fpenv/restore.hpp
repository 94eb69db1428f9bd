// Scope guard for gradual underflow. A host thread may flush subnormals
// (MXCSR FTZ bit 15, DAZ bit 6); native work clears both bits for its duration
// and gives the caller its own bits back afterwards. Only those two bits are
// touched: rounding mode, masks and sticky flags raised inside stay as they are.
#pragma once

#include <cstdint>

#if defined(__x86_64__) || defined(_M_X64)
#include <immintrin.h>
#endif

namespace quorix_core::fpenv {

#if defined(__x86_64__) || defined(_M_X64)
inline constexpr std::uint32_t kFtz = 0x8000;
inline constexpr std::uint32_t kDaz = 0x0040;
inline constexpr std::uint32_t kFlushBits = kFtz | kDaz;
inline constexpr std::uint32_t kClearMask = 0xFFFF7FBFu;
inline std::uint32_t read_control() noexcept { return _mm_getcsr(); }
inline void write_control(std::uint32_t v) noexcept { _mm_setcsr(v); }
#elif defined(__aarch64__)
// FPCR.FZ (bit 24) flushes both inputs and outputs.
inline constexpr std::uint32_t kFlushBits = 1u << 24;
inline constexpr std::uint32_t kClearMask = ~kFlushBits;
inline std::uint32_t read_control() noexcept {
  std::uint64_t v;
  __asm__ volatile("mrs %0, fpcr" : "=r"(v));
  return static_cast<std::uint32_t>(v);
}
inline void write_control(std::uint32_t v) noexcept {
  std::uint64_t w = v;
  __asm__ volatile("msr fpcr, %0" : : "r"(w));
}
#else
inline constexpr std::uint32_t kFlushBits = 0;
inline constexpr std::uint32_t kClearMask = ~0u;
inline std::uint32_t read_control() noexcept { return 0; }
inline void write_control(std::uint32_t) noexcept {}
#endif

class Restore {
 public:
  Restore() noexcept {
    const std::uint32_t value = read_control();
    const std::uint32_t cleared = value & kClearMask;
    if (cleared != value) write_control(cleared);
    saved_bits_ = value & kFlushBits;
    armed_ = saved_bits_ != 0;
  }
  ~Restore() { restore(); }
  Restore(const Restore&) = delete;
  Restore& operator=(const Restore&) = delete;

  std::uint32_t saved_bits() const noexcept { return saved_bits_; }
  bool armed() const noexcept { return armed_; }

 private:
  void restore() noexcept {
    if (!armed_) return;
    armed_ = false;
    const std::uint32_t current = read_control();
    const std::uint32_t restored = (current & kClearMask) | (saved_bits_ & kFlushBits);
    if (restored != current) write_control(restored);
  }

  std::uint32_t saved_bits_ = 0;
  bool armed_ = false;
};

// Worker start: clear both bits once, restore nothing.
inline void clear_flush_bits() noexcept {
  const std::uint32_t value = read_control();
  const std::uint32_t cleared = value & kClearMask;
  if (cleared != value) write_control(cleared);
}

}  // namespace quorix_core::fpenv
