#pragma once
// The keeper of identity key files. For now it holds only its storage handle; its
// operations on the key files arrive with the signing work.

#include "lumo/storage.hpp"

namespace lumo {

class IdentityManager {
 public:
  explicit IdentityManager(StorageHandle storage) : storage_(std::move(storage)) {}
  const StorageHandle& storage() const { return storage_; }

 private:
  StorageHandle storage_;
};

}  // namespace lumo
