#pragma once
// Keeps a page call's answer behind the events emitted before it: the answer goes to the web view only
// after every one of those events has, and the engine keeps one view's messages in that order. Events
// wait while the page is still busy with an earlier delivery; without this, an answer would overtake them.
#include <cstdint>
#include <deque>
#include <functional>
#include <utility>

namespace airgauge {

// Main thread only. Events are counted from 1 in the order they were emitted.
class HeldAnswers {
 public:
  // Runs send now when the events up to `after` have gone to the page, else once they have.
  void run_after(uint64_t after, std::function<void()> send) {
    if (after <= sent_) {
      send();
      return;
    }
    held_.emplace_back(after, std::move(send));
  }

  // The events up to `upto` have gone to the page: sends the answers that waited only on them, in the
  // order they were held.
  void sent(uint64_t upto) {
    if (upto <= sent_) return;
    sent_ = upto;
    if (held_.empty()) return;  // the usual case, at every event flush
    std::deque<std::pair<uint64_t, std::function<void()>>> still;
    std::deque<std::function<void()>> due;
    for (auto& h : held_) {
      if (h.first <= sent_) due.push_back(std::move(h.second));
      else still.push_back(std::move(h));
    }
    held_.swap(still);
    for (auto& send : due) send();
  }

 private:
  uint64_t sent_ = 0;
  std::deque<std::pair<uint64_t, std::function<void()>>> held_;
};

}  // namespace airgauge
