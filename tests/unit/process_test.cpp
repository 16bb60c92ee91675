// Children: spawning, process groups, the handle taken at spawn, guarded children, pipes with deadlines
// and the job slots.
#include <signal.h>
#include <unistd.h>

#include "capture_support.h"
#include <fmt/format.h>

#include "platform/job_slots.h"

namespace airgauge::testing {
namespace {

std::shared_ptr<Child> start(std::vector<std::string> args, Stdio in = Stdio::Null, Stdio out = Stdio::Null,
                             bool guarded = false) {
  SpawnOptions o;
  o.program = args.front();
  o.args.assign(args.begin() + 1, args.end());
  o.in = in;
  o.out = out;
  o.guarded = guarded;
  auto r = spawn(o);
  if (auto* e = std::get_if<std::string>(&r)) ADD_FAILURE() << *e;
  return std::get<std::shared_ptr<Child>>(r);
}

pid_t pgid_of(pid_t pid) { return ::getpgid(pid); }

// A plain child and a guarded one (under its job's guardian) look the same to the caller.
class SpawnKinds : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Spawn, SpawnKinds, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Guarded" : "Plain"; });

TEST_P(SpawnKinds, ErrorsAndTheChildsSetting) {
  const bool guarded = GetParam();
  SpawnOptions missing;
  missing.program = "/nonexistent/tool";
  missing.guarded = guarded;
  EXPECT_EQ(std::get<std::string>(spawn(missing)), "No such file or directory (os error 2)");
  TempDir dir;
  spit(dir.path() / "plain", "data");
  SpawnOptions not_exec;
  not_exec.program = dir.path() / "plain";
  not_exec.guarded = guarded;
  EXPECT_EQ(std::get<std::string>(spawn(not_exec)), "Permission denied (os error 13)");

  // Its own process group; no descriptor of ours beyond the three; no signal ignored or blocked.
  auto child = start({"/bin/sh", "-c",
                      "echo $$; ls /proc/self/fd | wc -l; grep -E 'SigIgn|SigBlk' /proc/self/status; exec >&-; sleep 5"},
                     Stdio::Null, Stdio::Pipe, guarded);
  EXPECT_EQ(pgid_of(child->pid()), child->pid());
  PipeLineReader reader(child->take_stdout());
  std::vector<std::string> lines;
  for (int i = 0; i < 4; ++i) {
    auto l = run(reader.next_line());
    ASSERT_TRUE(l);
    lines.push_back(*l);
  }
  EXPECT_EQ(lines[0], std::to_string(child->pid())) << "the handle names the child itself";
  EXPECT_EQ(lines[1], "4") << "0, 1, 2 and the one ls opens";
  EXPECT_EQ(lines[2], "SigBlk:\t0000000000000000");
  EXPECT_EQ(lines[3], "SigIgn:\t0000000000000000");
  EXPECT_EQ(run(reader.next_line()), std::nullopt) << "its output ends when it closes it, while it runs on";
  EXPECT_TRUE(child->unreaped());
  child->kill_group();
  EXPECT_EQ(run(child->wait()).signal, SIGKILL);
}

TEST_P(SpawnKinds, HandleWaitsKillsAndNeverHitsAReapedChild) {
  const bool guarded = GetParam();
  auto child = start({"/bin/sh", "-c", "exit 7"}, Stdio::Null, Stdio::Null, guarded);
  auto a = run(child->wait());
  auto b = run(child->wait());
  EXPECT_EQ(a.code, 7);
  EXPECT_EQ(b.code, 7);
  EXPECT_EQ(a.signal, 0);
  EXPECT_FALSE(child->unreaped());
  EXPECT_FALSE(child->kill()) << "no signal once reaped: the pid may belong to someone else now";
  child->kill_group();

  // The signal that ended the child is its status.
  auto terminated = start({"/bin/sh", "-c", "kill -TERM $$"}, Stdio::Null, Stdio::Null, guarded);
  EXPECT_EQ(run(terminated->wait()).signal, SIGTERM);
  auto sleeper = start({"sleep", "60"}, Stdio::Null, Stdio::Null, guarded);
  EXPECT_TRUE(sleeper->kill());
  const ExitStatus killed = sleeper->wait_blocking();
  EXPECT_EQ(killed.signal, SIGKILL);
  EXPECT_EQ(killed.code, -1);

  // A group kill reaches the child's own children in its group.
  auto parent = start({"/bin/sh", "-c", "sleep 60 & echo $!; wait"}, Stdio::Null, Stdio::Pipe, guarded);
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

// Job slots: a new job ends the slot's old one; a released slot ends its job.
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

  // A guarded descendant in a session of its own is outside the group but still ends with the job.
  auto helper = start({system_python(), "-c",
                       "import os, subprocess, sys, time\n"
                       "p = subprocess.Popen([sys.executable, '-c', 'import os, time; os.setsid(); time.sleep(60)'])\n"
                       "print(p.pid, flush=True)\n"
                       "time.sleep(60)\n"},
                      Stdio::Null, Stdio::Pipe, true);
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

// A tree tool in a guarded child: the tool and its child, grandchild and setsid grandchild.
struct GuardedTree {
  TempDir dir;
  std::shared_ptr<Child> tool;
  TreePids tree;
  TreeLeftovers leftovers;
  std::vector<pid_t> all() const {
    auto pids = tree.all();
    pids.push_back(tool->pid());
    return pids;
  }
};

std::unique_ptr<GuardedTree> start_tree() {
  auto t = std::make_unique<GuardedTree>();
  const auto out = t->dir.path() / "tree.json";
  t->tool = start({system_python(), tree_tool().string(), out.string()}, Stdio::Null, Stdio::Null, true);
  auto tree = read_tree(out);
  if (!tree) {
    ADD_FAILURE() << "the tree tool reported no tree";
    return t;
  }
  t->tree = *tree;
  t->leftovers.pids = t->all();
  EXPECT_EQ(::getsid(tree->setsid_grandchild), tree->setsid_grandchild);
  return t;
}

// Every descendant of a guarded child ends with its job, however the job ends: the next job in the
// slot, the slot's release, a kill of the child, and the child's own exit.
TEST(JobSlots, EveryDescendantEndsWithItsJob) {
  auto a = start_tree();
  auto b = start_tree();
  ASSERT_EQ(assign_to_job_object(0, a->tool), std::nullopt);
  for (pid_t p : a->all()) ASSERT_TRUE(process_alive(p)) << p;
  ASSERT_EQ(assign_to_job_object(0, b->tool), std::nullopt);
  EXPECT_TRUE(none_alive_within(a->all(), 1s)) << "the next start in the slot";
  EXPECT_EQ(run(a->tool->wait()).signal, SIGKILL);
  for (pid_t p : b->all()) EXPECT_TRUE(process_alive(p)) << p;
  release_job_slot(0);
  EXPECT_TRUE(none_alive_within(b->all(), 1s)) << "the slot's release";

  auto killed = start_tree();
  EXPECT_TRUE(killed->tool->kill());
  EXPECT_TRUE(none_alive_within(killed->all(), 1s)) << "a kill of the child";
  EXPECT_EQ(run(killed->tool->wait()).signal, SIGKILL);

  // The child exits by itself; what it left behind, also in a session of its own, ends with it.
  TempDir dir;
  const auto out = dir.path() / "tree.json";
  auto leaver = start({"/bin/sh", "-c", "\"$0\" \"$1\" --child \"$2\" & while [ ! -e \"$2\" ]; do sleep 0.02; done; exit 3",
                       system_python(), tree_tool().string(), out.string()},
                      Stdio::Null, Stdio::Null, true);
  auto left = read_tree(out);
  ASSERT_TRUE(left);
  TreeLeftovers leftovers{left->all()};
  EXPECT_EQ(run(leaver->wait()).code, 3) << "the child's own status, once its tree is gone";
  EXPECT_TRUE(none_alive_within(left->all(), 0ms)) << "the tree ends before the guardian reports the exit";

  // The last handle dropped ends the job.
  auto dropped = start_tree();
  const auto pids = dropped->all();
  dropped->tool.reset();
  EXPECT_TRUE(none_alive_within(pids, 1s));
}

// When the host dies by SIGKILL its children die with it, and a child in a job slot takes its whole
// tree along. The host here is this test binary run again as a helper that starts the children and then
// waits to be killed.
TEST(Spawn, ChildrenDieWithTheHost) {
  if (const char* out = std::getenv("AIRGAUGE_SPAWN_HELPER_OUT")) {
    auto child = start({"sleep", "60"});
    auto tool = start({system_python(), tree_tool().string(), std::string(out) + ".tree"}, Stdio::Null, Stdio::Null, true);
    ASSERT_EQ(assign_to_job_object(0, tool), std::nullopt);
    ASSERT_TRUE(read_tree(std::string(out) + ".tree"));
    spit(out, fmt::format("{} {}", child->pid(), tool->pid()));
    std::this_thread::sleep_for(60s);
    return;
  }
  TempDir dir;
  const auto out = dir.path() / "child_pid";
  SpawnOptions o;
  o.program = std::filesystem::read_symlink("/proc/self/exe");
  o.args = {"--gtest_filter=Spawn.ChildrenDieWithTheHost"};
  // The helper is killed, so its own temporary home goes in this test's folder, which is removed.
  o.env = {{"AIRGAUGE_SPAWN_HELPER_OUT", out.string()}, {"TMPDIR", dir.path().string()}};
  auto host = std::get<std::shared_ptr<Child>>(spawn(o));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(out) && !slurp(out).empty(); }, 20s));
  pid_t child = 0, tool = 0;
  std::istringstream(slurp(out)) >> child >> tool;
  auto tree = read_tree(out.string() + ".tree");
  ASSERT_TRUE(tree);
  std::vector<pid_t> all = tree->all();
  all.push_back(tool);
  TreeLeftovers leftovers{all};
  EXPECT_TRUE(process_alive(child));
  for (pid_t p : all) EXPECT_TRUE(process_alive(p)) << p;
  host->kill();
  run(host->wait());
  EXPECT_TRUE(eventually([&] { return !process_alive(child); }));
  EXPECT_TRUE(none_alive_within(all, 1s));
}

}  // namespace
}  // namespace airgauge::testing
