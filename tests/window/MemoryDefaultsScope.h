#pragma once
// Installs an in-memory user-defaults store for one test and puts the
// process-wide default back afterwards, so language reads never touch a file.

#include <memory>

#include "platform/defaults/UserDefaults.h"

namespace mirava::test {

class MemoryDefaultsScope {
 public:
  MemoryDefaultsScope() : store_(std::make_shared<MemoryDefaults>()) { UserDefaults::setStandard(store_); }
  ~MemoryDefaultsScope() { UserDefaults::setStandard(nullptr); }
  MemoryDefaultsScope(const MemoryDefaultsScope&) = delete;
  MemoryDefaultsScope& operator=(const MemoryDefaultsScope&) = delete;

  MemoryDefaults& store() { return *store_; }

 private:
  std::shared_ptr<MemoryDefaults> store_;
};

}  // namespace mirava::test
