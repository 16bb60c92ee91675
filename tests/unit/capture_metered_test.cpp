// The metered-network check against a NetworkManager of the test's own on a private message bus.
#include <gio/gio.h>

#include "platform/metered.h"
#include "capture_support.h"

namespace airgauge::testing {
namespace {

constexpr const char* kNmXml = R"(<node><interface name="org.freedesktop.NetworkManager">
  <property name="Metered" type="u" access="read"/></interface></node>)";

// A private bus (dbus-daemon) with a fake NetworkManager that reports a given Metered value.
class FakeNetworkManager {
 public:
  explicit FakeNetworkManager(std::optional<unsigned> metered) : metered_(metered.value_or(0)) {
    spit(dir_.path() / "bus.conf",
         "<busconfig><type>session</type><listen>unix:path=" + (dir_.path() / "bus").string() +
             "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
             "<allow eavesdrop=\"true\"/><allow own=\"*\"/><allow user=\"*\"/></policy></busconfig>");
    SpawnOptions o;
    o.program = "dbus-daemon";
    o.args = {"--config-file=" + (dir_.path() / "bus.conf").string(), "--nofork", "--nopidfile"};
    auto r = spawn(o);
    if (auto* e = std::get_if<std::string>(&r)) {
      error_ = *e;
      return;
    }
    daemon_ = std::get<std::shared_ptr<Child>>(r);
    address_ = "unix:path=" + (dir_.path() / "bus").string();
    eventually([&] { return std::filesystem::exists(dir_.path() / "bus"); }, 5s);
    if (!metered) return;
    thread_ = std::thread([this] { serve(); });
    std::unique_lock l(m_);
    cv_.wait_for(l, 5s, [&] { return ready_; });
  }
  ~FakeNetworkManager() {
    if (loop_) g_main_loop_quit(loop_);
    if (thread_.joinable()) thread_.join();
    if (daemon_) {
      daemon_->kill_group();
      run(daemon_->wait());
    }
  }
  const std::string& address() const { return address_; }
  const std::string& error() const { return error_; }

 private:
  void serve() {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    loop_ = g_main_loop_new(ctx, FALSE);
    GError* err = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (bus) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kNmXml, nullptr);
      static const GDBusInterfaceVTable vtable = {
          nullptr,
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**, gpointer self) {
            return g_variant_new_uint32(static_cast<FakeNetworkManager*>(self)->metered_);
          },
          nullptr, {}};
      g_dbus_connection_register_object(bus, "/org/freedesktop/NetworkManager", node->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.NetworkManager", 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
          nullptr);
      if (reply) g_variant_unref(reply);
      g_dbus_node_info_unref(node);
    }
    g_clear_error(&err);
    {
      std::lock_guard l(m_);
      ready_ = true;
    }
    cv_.notify_all();
    g_main_loop_run(loop_);
    if (bus) g_object_unref(bus);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  TempDir dir_;
  unsigned metered_;
  std::shared_ptr<Child> daemon_;
  std::string address_, error_;
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex m_;
  std::condition_variable cv_;
  bool ready_ = false;
};

TEST(Metered, AnswersOfNetworkManager) {
  for (auto [nm, expected] : {std::pair{1u, MeteredState::Metered}, std::pair{3u, MeteredState::Metered},
                              std::pair{2u, MeteredState::NotMetered}, std::pair{4u, MeteredState::NotMetered},
                              std::pair{0u, MeteredState::Unknown}}) {
    FakeNetworkManager fake(nm);
    if (!fake.error().empty()) GTEST_SKIP() << "no dbus-daemon: " << fake.error();
    ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", fake.address());
    EXPECT_EQ(is_metered_connection(), expected) << nm;
  }
}

TEST(Metered, NoAnswerWithoutNetworkManagerOrBus) {
  {
    FakeNetworkManager bus_only(std::nullopt);
    if (!bus_only.error().empty()) GTEST_SKIP() << "no dbus-daemon: " << bus_only.error();
    ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", bus_only.address());
    EXPECT_EQ(is_metered_connection(), MeteredState::Unknown);
  }
  ScopedEnv nowhere("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  EXPECT_EQ(is_metered_connection(), MeteredState::Unknown);
  EXPECT_EQ(metered_args(MeteredState::Unknown), std::vector<std::string>{});
  EXPECT_EQ(metered_args(MeteredState::Metered), (std::vector<std::string>{"--metered", "yes"}));
}

}  // namespace
}  // namespace airgauge::testing
