#pragma once
// The keeper of timesheets. For now it holds only its storage handle and the weak
// back-reference to its workspace; compiling, signing and submitting arrive later.

#include <memory>

#include "lumo/storage.hpp"

namespace lumo {

class Workspace;

class TimesheetManager {
 public:
  TimesheetManager(StorageHandle storage, std::weak_ptr<const Workspace> workspace)
      : storage_(std::move(storage)), workspace_(std::move(workspace)) {}
  const StorageHandle& storage() const { return storage_; }

 private:
  StorageHandle storage_;
  std::weak_ptr<const Workspace> workspace_;
};

}  // namespace lumo
