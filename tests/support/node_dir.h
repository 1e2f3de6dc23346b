// A node directory of its own for one run of the door.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lorvane::testing {

/// A temporary directory below `base`, removed with everything in it (the
/// permissions of what is inside put back first, for tests that chmod).
class NodeDir {
 public:
  explicit NodeDir(const std::string& base = "/tmp");
  ~NodeDir();
  NodeDir(const NodeDir&) = delete;
  NodeDir& operator=(const NodeDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
  /// Writes `bytes` as the file `name`; throws when it cannot.
  void write(std::string_view name, std::string_view bytes) const;
  /// The bytes of the file `name`; throws when it cannot be read.
  std::string read(std::string_view name) const;
  bool exists(std::string_view name) const;
  /// Names of the entries in the directory, sorted.
  std::vector<std::string> entries() const;

 private:
  std::string path_;
};

}  // namespace lorvane::testing
