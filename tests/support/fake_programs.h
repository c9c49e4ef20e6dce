// Fake system programs for tests, and the environment and file helpers that go with them.
//
// A fake is put first on PATH of the test process, so production code finds it exactly as it
// would find the real program. Each test runs in a process of its own, so changing the
// environment there touches no other test.
#pragma once

#include <optional>
#include <string>

namespace qv::test {

// Folder that holds the fake program `name` (tests/support/fake_<name>/<name>).
std::string FakeProgramDir(const std::string& name);

// Sets (or, with nullopt, removes) an environment variable and restores it at the end.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Puts dir in front of PATH.
class ScopedPathFirst {
 public:
  explicit ScopedPathFirst(const std::string& dir);

 private:
  ScopedEnv path_;
};

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The file's bytes; nullopt when it does not exist.
std::optional<std::string> ReadFileBytes(const std::string& path);

}  // namespace qv::test
