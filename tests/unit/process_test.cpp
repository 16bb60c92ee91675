// Children: spawning, process groups, the handle taken at spawn, pipes with deadlines and the job slots.
#include <signal.h>
#include <unistd.h>

#include "capture_support.h"
#include "platform/job_slots.h"

namespace airgauge::testing {
namespace {

std::shared_ptr<Child> start(std::vector<std::string> args, Stdio in = Stdio::Null, Stdio out = Stdio::Null,
                             std::string marker = {}) {
  SpawnOptions o;
  o.program = args.front();
  o.args.assign(args.begin() + 1, args.end());
  o.in = in;
  o.out = out;
  o.job_marker = std::move(marker);
  auto r = spawn(o);
  if (auto* e = std::get_if<std::string>(&r)) ADD_FAILURE() << *e;
  return std::get<std::shared_ptr<Child>>(r);
}

pid_t pgid_of(pid_t pid) { return ::getpgid(pid); }

TEST(Spawn, ErrorsAndTheChildsSetting) {
  SpawnOptions missing;
  missing.program = "/nonexistent/tool";
  EXPECT_EQ(std::get<std::string>(spawn(missing)), "No such file or directory (os error 2)");
  TempDir dir;
  spit(dir.path() / "plain", "data");
  SpawnOptions not_exec;
  not_exec.program = dir.path() / "plain";
  EXPECT_EQ(std::get<std::string>(spawn(not_exec)), "Permission denied (os error 13)");

  // Its own process group; no descriptor of ours beyond the three; SIGPIPE back at its default.
  auto child = start({"/bin/sh", "-c", "ls /proc/self/fd | wc -l; grep SigIgn /proc/self/status; sleep 5"},
                     Stdio::Null, Stdio::Pipe);
  EXPECT_EQ(pgid_of(child->pid()), child->pid());
  PipeLineReader reader(child->take_stdout());
  auto fds = run(reader.next_line());
  auto ignored = run(reader.next_line());
  ASSERT_TRUE(fds && ignored);
  EXPECT_EQ(*fds, "4") << "0, 1, 2 and the one ls opens";
  EXPECT_EQ(*ignored, "SigIgn:\t0000000000000000");
  child->kill_group();
  EXPECT_EQ(run(child->wait()).signal, SIGKILL);
}

TEST(Spawn, HandleWaitsKillsAndNeverHitsAReapedChild) {
  auto child = start({"/bin/sh", "-c", "exit 7"});
  auto a = run(child->wait());
  auto b = run(child->wait());
  EXPECT_EQ(a.code, 7);
  EXPECT_EQ(b.code, 7);
  EXPECT_FALSE(child->unreaped());
  EXPECT_FALSE(child->kill()) << "no signal once reaped: the pid may belong to someone else now";
  child->kill_group();

  // A group kill reaches the child's own children in its group.
  auto parent = start({"/bin/sh", "-c", "sleep 60 & echo $!; wait"}, Stdio::Null, Stdio::Pipe);
  PipeLineReader reader(parent->take_stdout());
  auto line = run(reader.next_line());
  ASSERT_TRUE(line);
  const pid_t grandchild = std::stoi(*line);
  parent->kill_group();
  run(parent->wait());
  EXPECT_TRUE(eventually([&] { return !process_alive(grandchild); }));
}

TEST(Pipes, LinesAndDeadlines) {
  auto child = start({"/bin/sh", "-c", "printf 'a\\r\\nb\\n\\nlast'"}, Stdio::Null, Stdio::Pipe);
  PipeLineReader reader(child->take_stdout());
  std::vector<std::string> lines;
  while (auto l = run(reader.next_line())) lines.push_back(*l);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "", "last"}));
  run(child->wait());

  // A child that never reads: the write gives up at its deadline and the pipe then counts as broken.
  auto deaf = start({"sleep", "30"}, Stdio::Pipe);
  PipeWriter writer(deaf->take_stdin());
  const auto t0 = std::chrono::steady_clock::now();
  auto error = run(writer.write_all(std::string(1 << 20, 'x'), 300ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  ASSERT_TRUE(error);
  EXPECT_EQ(run(writer.write_all("x\n", 300ms)), error);
  deaf->kill_group();
  run(deaf->wait());
}

// Job slots: a new job ends the slot's old one; a released slot ends its job, including descendants that
// left the group, when the child was given a marker.
TEST(JobSlots, ReplaceAndRelease) {
  release_job_slot(1);  // an empty slot: nothing happens
  auto first = start({"/bin/sh", "-c", "sleep 60 & wait"});
  auto second = start({"/bin/sh", "-c", "sleep 60 & wait"});
  ASSERT_EQ(assign_to_job_object(0, first), std::nullopt);
  ASSERT_EQ(assign_to_job_object(0, second), std::nullopt);
  EXPECT_TRUE(eventually([&] { return first->try_wait().has_value(); }));
  EXPECT_TRUE(eventually([&] { return live_group_members(first->pid()).empty(); }));
  EXPECT_TRUE(second->unreaped());
  release_job_slot(0);
  EXPECT_TRUE(eventually([&] { return second->try_wait().has_value(); }));

  auto reaped = start({"true"});
  run(reaped->wait());
  EXPECT_TRUE(assign_to_job_object(1, reaped).has_value());

  // A descendant in a session of its own is outside the group but still carries the marker.
  auto helper = start({system_python(), "-c",
                       "import os, subprocess, sys, time\n"
                       "p = subprocess.Popen([sys.executable, '-c', 'import os, time; os.setsid(); time.sleep(60)'])\n"
                       "print(p.pid, flush=True)\n"
                       "time.sleep(60)\n"},
                      Stdio::Null, Stdio::Pipe, new_job_marker(1));
  PipeLineReader reader(helper->take_stdout());
  auto line = run(reader.next_line());
  ASSERT_TRUE(line);
  const pid_t escaped = std::stoi(*line);
  ASSERT_TRUE(eventually([&] { return ::getsid(escaped) == escaped; }));
  ASSERT_EQ(assign_to_job_object(1, helper), std::nullopt);
  release_job_slot(1);
  EXPECT_TRUE(eventually([&] { return !process_alive(escaped); }));
  EXPECT_TRUE(eventually([&] { return helper->try_wait().has_value(); }));
}

// When the host dies by SIGKILL its children die with it. The host here is this test binary run again
// as a helper that starts a child and then waits to be killed.
TEST(Spawn, ChildrenDieWithTheHost) {
  if (const char* out = std::getenv("AIRGAUGE_SPAWN_HELPER_OUT")) {
    auto child = start({"sleep", "60"});
    spit(out, std::to_string(child->pid()));
    std::this_thread::sleep_for(60s);
    return;
  }
  TempDir dir;
  const auto out = dir.path() / "child_pid";
  SpawnOptions o;
  o.program = std::filesystem::read_symlink("/proc/self/exe");
  o.args = {"--gtest_filter=Spawn.ChildrenDieWithTheHost"};
  o.env = {{"AIRGAUGE_SPAWN_HELPER_OUT", out.string()}};
  auto host = std::get<std::shared_ptr<Child>>(spawn(o));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(out) && !slurp(out).empty(); }));
  const pid_t child = std::stoi(slurp(out));
  EXPECT_TRUE(process_alive(child));
  host->kill();
  run(host->wait());
  EXPECT_TRUE(eventually([&] { return !process_alive(child); }));
}

}  // namespace
}  // namespace airgauge::testing
