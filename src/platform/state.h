#pragma once
// The shell's typed state registry: one shared record per type, handed to commands and handlers by type.
#include <boost/core/demangle.hpp>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

#include "base/panic.h"

namespace airgauge {

class StateRegistry {
 public:
  template <class T>
  void manage(std::shared_ptr<T> record) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = records_.try_emplace(std::type_index(typeid(T)), std::move(record));
    if (!inserted) panic("state for type '" + type_name<T>() + "' is already being managed");
  }

  // The record, or nullptr when the type was never registered.
  template <class T>
  std::shared_ptr<T> try_state() const {
    std::lock_guard lock(mutex_);
    auto it = records_.find(std::type_index(typeid(T)));
    if (it == records_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  template <class T>
  std::shared_ptr<T> state() const {
    auto record = try_state<T>();
    if (!record) panic("state() called before manage() for " + type_name<T>());
    return record;
  }

  template <class T>
  static std::string type_name() {
    return boost::core::demangle(typeid(T).name());
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> records_;
};

}  // namespace airgauge
