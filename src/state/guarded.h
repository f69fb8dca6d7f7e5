// A value with its own lock: the one way AppState keeps each of its parts,
// so that no part is reached without holding the lock that guards it.
//
//   auto settings = state.settings.lock();   // held until `settings` goes
//   settings->value.ui_lang = "en";
#pragma once

#include <mutex>
#include <utility>

namespace km::state {

template <typename T>
class Guarded {
 public:
  // The value with its lock held; the lock is released when this goes.
  class Locked {
   public:
    Locked(std::mutex& mu, T& value) : lock_(mu), value_(&value) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Returns the value with the lock held.
  Locked lock() { return Locked(mu_, value_); }
  // Returns a copy taken under the lock.
  T copy() const {
    std::lock_guard guard(mu_);
    return value_;
  }
  // Runs `fn(value)` under the lock and returns what it returns.
  template <typename Fn>
  decltype(auto) with(Fn&& fn) {
    std::lock_guard guard(mu_);
    return std::forward<Fn>(fn)(value_);
  }
  // Runs `fn(const value)` under the lock (readers of a const state).
  template <typename Fn>
  decltype(auto) with(Fn&& fn) const {
    std::lock_guard guard(mu_);
    return std::forward<Fn>(fn)(static_cast<const T&>(value_));
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

}  // namespace km::state
