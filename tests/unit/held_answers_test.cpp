// Answers held behind events: each is sent once the events before it have gone to the page, never before, and
// answers released together keep the order they were held in.
#include "platform/held_answers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace airgauge {
namespace {

TEST(HeldAnswers, AnAnswerWaitsForTheEventsEmittedBeforeIt) {
  HeldAnswers held;
  std::vector<std::string> sent;
  auto answer = [&](std::string name) { return [&sent, name] { sent.push_back(name); }; };

  held.run_after(0, answer("no events yet"));
  EXPECT_EQ(sent, (std::vector<std::string>{"no events yet"}));

  held.run_after(3, answer("after 3"));
  held.run_after(1, answer("after 1"));
  held.run_after(5, answer("after 5"));
  held.run_after(2, answer("after 2"));
  held.sent(2);  // releases the two due, in the order they were held
  EXPECT_EQ(sent, (std::vector<std::string>{"no events yet", "after 1", "after 2"}));

  held.sent(1);  // an older count changes nothing
  held.run_after(2, answer("after 2, already sent"));
  EXPECT_EQ(sent.back(), "after 2, already sent");

  held.sent(7);
  EXPECT_EQ(sent, (std::vector<std::string>{"no events yet", "after 1", "after 2", "after 2, already sent",
                                            "after 3", "after 5"}));
  held.sent(9);
  EXPECT_EQ(sent.size(), 6u);  // each answer is sent once
}

}  // namespace
}  // namespace airgauge
