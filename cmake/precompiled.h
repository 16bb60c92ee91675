// Heavy headers that most of the program's sources include, compiled once per build folder.
#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

// Asio's fenced blocks call std::atomic_thread_fence, which ThreadSanitizer cannot instrument; GCC
// says so at every handler it inlines them into. Asio's own synchronisation is what the race detector
// follows, so the warning says nothing about this program: it is silenced for Asio's headers alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wtsan"
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#pragma GCC diagnostic pop
#include <fmt/format.h>
#include <nlohmann/json.hpp>
