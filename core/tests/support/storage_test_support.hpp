#pragma once
// Scratch directories, environment guards and a forwarding storage for the storage tests.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumo/storage/storage.hpp"

namespace lumo::testing {

// Sets (or unsets) one environment variable and puts the old value back afterwards.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~EnvVar() { set(old_); }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      setenv(name_, value->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

// A fresh directory under /tmp, removed with everything in it afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/lumo-test-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A storage that hands the nine required operations to the storage it holds (`inner`,
// public so a test can set up and inspect it directly). A test double derives from it and
// overrides only what it changes; the optional operations keep Storage's defaults (no
// lock, no parallel reads, private writes as plain ones).
template <class Inner>
class ForwardingStorage : public Storage {
 public:
  template <class... Args>
  explicit ForwardingStorage(Args&&... args) : inner(std::forward<Args>(args)...) {}

  Path base_dir() const override { return inner.base_dir(); }
  Result<Bytes> read_bytes(const Path& p) const override { return inner.read_bytes(p); }
  Result<std::string> read_string(const Path& p) const override { return inner.read_string(p); }
  Status write_bytes(const Path& p, std::string_view d) const override { return inner.write_bytes(p, d); }
  Status write_string(const Path& p, std::string_view d) const override { return inner.write_string(p, d); }
  Status delete_file(const Path& p) const override { return inner.delete_file(p); }
  bool exists(const Path& p) const override { return inner.exists(p); }
  Status create_dir_all(const Path& p) const override { return inner.create_dir_all(p); }
  Result<std::vector<Path>> list_files(const Path& dir, std::string_view pattern) const override {
    return inner.list_files(dir, pattern);
  }

  Inner inner;
};

}  // namespace lumo::testing
