// Cost of one logged line against a bare write() of the same bytes to the same kind of file: a
// short line, and a 1 KB line of German text and a hex dump, which the logger scans whole.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "devicelib/logger.h"

namespace {

// 30 columns of time and thread, 28 bytes of text, CR LF: 60 bytes a line.
const std::string kText(28, 'x');

// 1,024 bytes of text, every byte of it printable or part of a valid UTF-8 character.
std::string LongText() {
  const std::string chunk =
      "Antwort gr\xC3\xB6\xC3\x9F"
      "er als erwartet: 85 25 0F 00 3C A0 7F 12 ";
  std::string text;
  while (text.size() + chunk.size() <= 1024) text += chunk;
  text.append(1024 - text.size(), 'x');
  return text;
}
const std::string kLongText = LongText();

const std::string& TextOf(int64_t which) {
  return which == 0 ? kText : kLongText;
}

std::string LineOf(int64_t which) {
  return std::string(30, ' ') + TextOf(which) + "\r\n";
}

std::string TempFolder() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/qv_logbench_XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

const std::string& Folder() {
  static const std::string folder = TempFolder();
  return folder;
}

void BM_BareWrite(benchmark::State& state) {
  const std::string line = LineOf(state.range(0));
  const std::string path = Folder() + "/bare.txt";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    state.SkipWithError("cannot create the file");
    return;
  }
  for (auto _ : state) {
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      state.SkipWithError("write failed");
      break;
    }
  }
  ::close(fd);
  ::unlink(path.c_str());
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}

void BM_LoggerLine(benchmark::State& state) {
  const std::string& text = TextOf(state.range(0));
  const std::string path = Folder() + "/logger.txt";
  const int id = qv::LogCreate();
  qv::LogOpen(id, path, false);
  if (!qv::LogIsOpen(id)) {
    state.SkipWithError(qv::LogOpenError(id).c_str());
    return;
  }
  for (auto _ : state) qv::Log(id, text);
  qv::LogOpen(id, "", false);
  ::unlink(path.c_str());
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(LineOf(state.range(0)).size()));
}

// Argument 0: the 60-byte line; 1: the 1 KB line.
BENCHMARK(BM_BareWrite)->Arg(0)->Arg(1)->Repetitions(12)->ReportAggregatesOnly(true);
BENCHMARK(BM_LoggerLine)->Arg(0)->Arg(1)->Repetitions(12)->ReportAggregatesOnly(true);

// Keeps the median time per line of each benchmark for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.aggregate_name == "median")
        median_ns_[run.run_name.function_name + "/" + run.run_name.args] =
            run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double Median(const std::string& name) const {
    const auto it = median_ns_.find(name);
    return it == median_ns_.end() ? 0.0 : it->second;
  }

 private:
  std::map<std::string, double> median_ns_;
};

}  // namespace

int main(int argc, char** argv) {
  // Interleaved repetitions, so that a change of machine load hits both sides alike.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double bare = reporter.Median("BM_BareWrite/0");
  const double logged = reporter.Median("BM_LoggerLine/0");
  if (bare > 0 && logged > 0) {
    std::printf("\nLines per second: logger %.0f, bare write %.0f\n", 1e9 / logged, 1e9 / bare);
    std::printf("Logger / bare write: %.2f (target at most 1.50)\n", logged / bare);
  }
  const double bare_long = reporter.Median("BM_BareWrite/1");
  const double logged_long = reporter.Median("BM_LoggerLine/1");
  if (bare_long > 0 && logged_long > 0) {
    std::printf("1 KB lines per second: logger %.0f, bare write %.0f\n", 1e9 / logged_long,
                1e9 / bare_long);
    std::printf("Logger / bare write, 1 KB lines: %.2f\n", logged_long / bare_long);
  }
  ::rmdir(Folder().c_str());
  qv::LogShutdown();
  return 0;
}
