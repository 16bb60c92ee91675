#pragma once
// Keeps a page call's answer behind the events emitted before it: the answer is sent once every one of
// those events has been delivered to the page, so a later event delivery cannot be overtaken.
#include <cstdint>
#include <deque>
#include <functional>
#include <utility>

namespace airgauge {

// Main thread only. Events are counted from 1 in the order they were emitted.
class HeldAnswers {
 public:
  // Runs send now when the events up to `after` have been delivered, else once they have.
  void run_after(uint64_t after, std::function<void()> send) {
    if (after <= delivered_) {
      send();
      return;
    }
    held_.emplace_back(after, std::move(send));
  }

  // The events up to `upto` have reached the page: sends the answers that waited only on them, in the
  // order they were held.
  void delivered(uint64_t upto) {
    if (upto <= delivered_) return;
    delivered_ = upto;
    std::deque<std::pair<uint64_t, std::function<void()>>> still;
    std::deque<std::function<void()>> due;
    for (auto& h : held_) {
      if (h.first <= delivered_) due.push_back(std::move(h.second));
      else still.push_back(std::move(h));
    }
    held_.swap(still);
    for (auto& send : due) send();
  }

 private:
  uint64_t delivered_ = 0;
  std::deque<std::pair<uint64_t, std::function<void()>>> held_;
};

}  // namespace airgauge
