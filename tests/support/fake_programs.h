// Fake system programs for tests, and the environment and file helpers that go with them.
//
// The tests' main makes the process's fake-program folder and puts it first on PATH before any
// thread starts. A FakeProgram links its fake into that folder, so production code finds it
// exactly as it would find the real program, and hands the fake its variables through a file
// beside the link: a test changes them while threads run without touching the environment,
// which another thread may be reading (getenv, a child's start).
#pragma once

#include <map>
#include <optional>
#include <string>

namespace qv::test {

// Folder that holds the fake program `name` (tests/support/fake_<name>/<name>).
std::string FakeProgramDir(const std::string& name);

// The process's fake-program folder, first on PATH while the object lives. Made once, by the
// tests' main, before anything starts a thread.
class FakeProgramFolder {
 public:
  FakeProgramFolder();
  ~FakeProgramFolder();
  FakeProgramFolder(const FakeProgramFolder&) = delete;
  FakeProgramFolder& operator=(const FakeProgramFolder&) = delete;
};

// The fake program `name` found first on PATH while the object lives, one at a time per name.
// Set and the destructor belong to the test's own thread; a fake started meanwhile sees the
// variables before or after the change, never half of it.
class FakeProgram {
 public:
  // With the variables to start with.
  explicit FakeProgram(const std::string& name, std::map<std::string, std::string> variables = {});
  ~FakeProgram();
  FakeProgram(const FakeProgram&) = delete;
  FakeProgram& operator=(const FakeProgram&) = delete;

  // One of the variables the fake's script reads, for every start from now on; nullopt
  // removes it. A variable of the environment of the same name counts only while unset here.
  void Set(const std::string& variable, const std::optional<std::string>& value);

 private:
  void WriteSettings() const;

  std::string link_;
  std::map<std::string, std::string> variables_;
};

// Sets (or, with nullopt, removes) a variable of the process's own environment and restores it
// at the end; for what production reads from the environment itself (PATH, LC_ALL). Only
// while the process runs no thread but the ones it had at its start: setenv may move the
// environment under a thread that reads it. Anything else fails the test and leaves the
// environment alone.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
  bool set_ = false;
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
