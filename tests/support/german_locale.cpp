/*
 * Makes de_DE.UTF-8 loadable for the process. The first call of ProvideGermanLocale builds a
 * static folder object, which keeps an installed locale if there is one and otherwise runs
 * localedef into a temporary folder and points LOCPATH there. Later calls return the remembered
 * result, a failure included, and the folder is removed when statics are destroyed.
 */
#include "tests/support/german_locale.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

extern char** environ;

namespace qv::test {
namespace {

bool CanLoad() {
  // Loading a separate locale object tests availability without changing the process's current
  // locale.
  locale_t loc = newlocale(LC_ALL_MASK, "de_DE.UTF-8", static_cast<locale_t>(nullptr));
  if (loc == static_cast<locale_t>(nullptr)) return false;
  freelocale(loc);
  return true;
}

bool RunQuietly(const std::string& program, char* const argv[]) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  // A child killed by a signal counts as failure, as does a nonzero exit code.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The compiled locale lives as long as the process.
class TLocaleFolder {
 public:
  TLocaleFolder() {
    if (CanLoad()) {
      ok_ = true;
      return;
    }
    char pattern[] = "/tmp/qv_locale_XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    // Stored before localedef runs, so the destructor removes the folder even if compiling fails.
    folder_ = pattern;
    std::string target = folder_ + "/de_DE.UTF-8";
    std::string program = "localedef";
    // Named strings because argv needs writable char pointers that stay valid until the child has
    // started.
    std::string i = "-i", input = "de_DE", f = "-f", charmap = "UTF-8";
    char* argv[] = {program.data(), i.data(),      input.data(), f.data(),
                    charmap.data(), target.data(), nullptr};
    if (!RunQuietly(program, argv)) return;
    setenv("LOCPATH", folder_.c_str(), 1);
    ok_ = CanLoad();
  }
  ~TLocaleFolder() {
    if (folder_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  bool ok() const { return ok_; }

 private:
  std::string folder_;
  bool ok_ = false;
};

}  // namespace

bool ProvideGermanLocale() {
  static TLocaleFolder folder;
  return folder.ok();
}

}  // namespace qv::test
