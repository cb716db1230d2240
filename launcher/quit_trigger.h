#pragma once
// A one-shot wake-up of the main task: any thread may pull it any number of times.
#include <atomic>
#include <functional>
#include <utility>

namespace bm::launcher {

class QuitTrigger {
 public:
  explicit QuitTrigger(std::function<void()> action) : action_(std::move(action)) {}
  void pull() {
    if (!pulled_.exchange(true)) action_();
  }
  bool pulled() const { return pulled_; }

 private:
  std::function<void()> action_;
  std::atomic<bool> pulled_{false};
};

}  // namespace bm::launcher
