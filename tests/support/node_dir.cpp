/*
 * Gives a test a fresh directory, reads and writes files in it by name, and deletes the whole tree
 * when the object goes.
 */
#include "support/node_dir.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace lorvane::testing {

NodeDir::NodeDir(const std::string& base) {
  std::string tmpl = base + "/lorvane-node.XXXXXX";
  // mkdtemp replaces the X's in tmpl itself, so the real name is known only after the call.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw std::runtime_error("mkdtemp " + tmpl + ": " + std::strerror(errno));
  }
  path_ = tmpl;
}

NodeDir::~NodeDir() {
  std::error_code ec;
  // Each entry is opened to its owner before the iterator moves on: it goes down into a directory
  // only at the next increment, and must be able to read it.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    ::chmod(it->path().c_str(), 0700);
  }
  ::chmod(path_.c_str(), 0700);
  std::filesystem::remove_all(path_, ec);
}

void NodeDir::write(std::string_view name, std::string_view bytes) const {
  std::ofstream f(file(name), std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + file(name));
}

std::string NodeDir::read(std::string_view name) const {
  std::ifstream f(file(name), std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + file(name));
  std::ostringstream s;
  // An empty file sets failbit on s, but str() still returns "".
  s << f.rdbuf();
  return s.str();
}

bool NodeDir::exists(std::string_view name) const {
  struct stat st;
  // lstat does not follow links, so a dangling symlink counts as existing.
  return ::lstat(file(name).c_str(), &st) == 0;
}

std::vector<std::string> NodeDir::entries() const {
  std::vector<std::string> names;
  // A directory that cannot be opened gives an empty list.
  if (DIR* d = ::opendir(path_.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace lorvane::testing
