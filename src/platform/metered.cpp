#include "platform/metered.h"

#include <gio/gio.h>

namespace airgauge {

MeteredState metered_from_nm(unsigned value) {
  switch (value) {
    case 1:
    case 3:
      return MeteredState::Metered;
    case 2:
    case 4:
      return MeteredState::NotMetered;
    default:
      return MeteredState::Unknown;
  }
}

MeteredState is_metered_connection() {
  // A connection of our own each time: GIO's shared system-bus connection would pin the first bus
  // address for the life of the process.
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!address) {
    g_clear_error(&error);
    return MeteredState::Unknown;
  }
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!bus) {
    g_clear_error(&error);
    return MeteredState::Unknown;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager", "org.freedesktop.DBus.Properties",
      "Get", g_variant_new("(ss)", "org.freedesktop.NetworkManager", "Metered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &error);
  MeteredState state = MeteredState::Unknown;
  if (reply) {
    GVariant* inner = nullptr;
    g_variant_get(reply, "(v)", &inner);
    if (inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) state = metered_from_nm(g_variant_get_uint32(inner));
    if (inner) g_variant_unref(inner);
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return state;
}

}  // namespace airgauge
