// A bounded queue with any number of senders and one receiver, the only
// path between the session's threads: the capture callbacks, the commands and
// the stop put messages on it; one writer thread takes them. It closes for
// the receiver when every sender is gone, and for the senders when the
// receiver is gone, so nobody waits on a side that has ended. Every wait for
// room is bounded by the sender.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace km::court_audio {

enum class SendResult {
  kSent,
  kFull,    // still no room when the wait ended
  kClosed,  // the receiver is gone
};

template <class T>
class BoundedQueue {
  struct Shared {
    std::mutex mu;
    std::condition_variable not_empty;
    std::condition_variable not_full;
    std::deque<T> items;
    std::size_t capacity = 1;
    std::size_t senders = 0;
    bool receiver_gone = false;
    bool shut = false;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<Shared> s) : s_(std::move(s)) {
      std::lock_guard l(s_->mu);
      ++s_->senders;
    }
    Sender(const Sender& o) : Sender(o.s_) {}
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) noexcept {
      std::swap(s_, o.s_);
      return *this;
    }
    ~Sender() { reset(); }
    explicit operator bool() const { return s_ != nullptr; }
    // Drops this sending end; the last one closes the queue for the receiver.
    void reset() {
      if (!s_) return;
      {
        std::lock_guard l(s_->mu);
        --s_->senders;
      }
      s_->not_empty.notify_all();
      s_.reset();
    }
    // Moves `item` into the queue when there is room within `wait` (zero:
    // only when there is room now); on kFull and kClosed `item` is untouched.
    SendResult send(T& item, std::chrono::milliseconds wait) {
      if (!s_) return SendResult::kClosed;
      std::unique_lock l(s_->mu);
      const bool room = s_->not_full.wait_for(
          l, wait, [&] { return s_->receiver_gone || s_->shut || s_->items.size() < s_->capacity; });
      if (s_->receiver_gone || s_->shut) return SendResult::kClosed;
      if (!room) return SendResult::kFull;
      s_->items.push_back(std::move(item));
      l.unlock();
      s_->not_empty.notify_one();
      return SendResult::kSent;
    }

    // Ends the queue for every sender, also those that cannot be reached
    // (a callback left inside a driver): their sends fail from now on and
    // the receiver sees the end once it has taken what is queued.
    void shut_all() {
      if (!s_) return;
      {
        std::lock_guard l(s_->mu);
        s_->shut = true;
      }
      s_->not_full.notify_all();
      s_->not_empty.notify_all();
    }

   private:
    std::shared_ptr<Shared> s_;
  };

  class Receiver {
   public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() { close(); }
    // Waits for the next item; none once the queue is empty and every sender
    // has gone.
    std::optional<T> receive() {
      std::unique_lock l(s_->mu);
      s_->not_empty.wait(l, [&] { return !s_->items.empty() || s_->senders == 0 || s_->shut; });
      if (s_->items.empty()) return std::nullopt;
      T item = std::move(s_->items.front());
      s_->items.pop_front();
      l.unlock();
      s_->not_full.notify_one();
      return item;
    }
    // Ends the receiving side: later sends fail at once; the items left are
    // handed to `drop` (to wipe them) and discarded.
    template <class F>
    void close(F&& drop) {
      if (!s_) return;
      std::deque<T> left;
      {
        std::lock_guard l(s_->mu);
        s_->receiver_gone = true;
        left.swap(s_->items);
      }
      s_->not_full.notify_all();
      for (auto& item : left) drop(item);
      s_.reset();
    }
    void close() {
      close([](T&) {});
    }

   private:
    std::shared_ptr<Shared> s_;
  };

  // Returns the two ends of a new queue holding at most `capacity` items.
  static std::pair<Sender, Receiver> make(std::size_t capacity) {
    auto s = std::make_shared<Shared>();
    s->capacity = capacity == 0 ? 1 : capacity;
    Sender tx(s);
    return {std::move(tx), Receiver(std::move(s))};
  }
};

}  // namespace km::court_audio
