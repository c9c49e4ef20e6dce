#include "tests/support/fake_programs.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace qv::test {
namespace {

std::optional<std::string> GetEnv(const std::string& name) {
  const char* v = getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void SetEnv(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
}

// The process's threads now: its entries in /proc/self/task. The thread sanitizer's runtime
// starts a thread of its own at the first thread the test starts, which stays: there the
// count says nothing, and the other builds check.
size_t ThreadCount() {
#if defined(__SANITIZE_THREAD__)
  return 1;
#else
  std::error_code ec;
  size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
#endif
}

// Those a sanitizer's runtime or a preload may have started before main; none of the test's.
const size_t kThreadsAtStart = ThreadCount();

std::string& FolderPath() {
  static std::string path;
  return path;
}

// A value as the fake's shell reads it back unchanged: in single quotes, each quote closed,
// escaped and opened again.
std::string ShellQuoted(const std::string& value) {
  std::string out = "'";
  for (const char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

bool IsVariableName(const std::string& name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  for (const char c : name) {
    if (!std::isupper(static_cast<unsigned char>(c)) &&
        !std::isdigit(static_cast<unsigned char>(c)) && c != '_') {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string FakeProgramDir(const std::string& name) {
  return std::string(QV_TEST_SUPPORT_DIR) + "/fake_" + name;
}

FakeProgramFolder::FakeProgramFolder() {
  if (!FolderPath().empty()) throw std::logic_error("a second fake-program folder");
  std::string pattern = (std::filesystem::temp_directory_path() / "qv-fakes-XXXXXX").string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  FolderPath() = buf.data();
  SetEnv("PATH", FolderPath() + ":" + GetEnv("PATH").value_or("/usr/bin:/bin"));
}

FakeProgramFolder::~FakeProgramFolder() {
  std::error_code ec;
  std::filesystem::remove_all(FolderPath(), ec);
  FolderPath().clear();
}

FakeProgram::FakeProgram(const std::string& name, std::map<std::string, std::string> variables)
    : variables_(std::move(variables)) {
  if (FolderPath().empty()) throw std::logic_error("no fake-program folder: see the tests' main");
  for (const auto& v : variables_) {
    if (!IsVariableName(v.first)) throw std::invalid_argument("not a variable name: " + v.first);
  }
  link_ = FolderPath() + "/" + name;
  if (std::filesystem::is_symlink(link_)) throw std::logic_error("a second fake " + name);
  // The settings are in place before the fake can be found: it reads them from the file
  // beside the path it was started by.
  WriteSettings();
  std::filesystem::create_symlink(FakeProgramDir(name) + "/" + name, link_);
}

FakeProgram::~FakeProgram() {
  std::error_code ec;
  std::filesystem::remove(link_, ec);
  std::filesystem::remove(link_ + ".settings", ec);
}

void FakeProgram::Set(const std::string& variable, const std::optional<std::string>& value) {
  if (!IsVariableName(variable)) throw std::invalid_argument("not a variable name: " + variable);
  if (value) {
    variables_[variable] = *value;
  } else {
    variables_.erase(variable);
  }
  WriteSettings();
}

void FakeProgram::WriteSettings() const {
  const std::string settings = link_ + ".settings";
  if (variables_.empty()) {
    std::remove(settings.c_str());
    return;
  }
  // Renamed into place whole: a fake that starts meanwhile reads the old file or the new one.
  const std::string part = settings + ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    for (const auto& [name, value] : variables_) out << name << '=' << ShellQuoted(value) << '\n';
    if (!out.flush()) throw std::runtime_error("cannot write " + part);
  }
  std::filesystem::rename(part, settings);
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), old_(GetEnv(name_)) {
  if (const size_t threads = ThreadCount(); threads != kThreadsAtStart) {
    ADD_FAILURE() << "environment variable " << name_ << " not set: " << threads << " threads run, "
                  << kThreadsAtStart << " at the start (set it before the test starts one)";
    return;
  }
  SetEnv(name_, value);
  set_ = true;
}

ScopedEnv::~ScopedEnv() {
  if (!set_) return;
  if (const size_t threads = ThreadCount(); threads != kThreadsAtStart) {
    ADD_FAILURE() << "environment variable " << name_ << " not restored: " << threads
                  << " threads run, " << kThreadsAtStart << " at the start";
    return;
  }
  SetEnv(name_, old_);
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qv-test-XXXXXX").string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::optional<std::string> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace qv::test
