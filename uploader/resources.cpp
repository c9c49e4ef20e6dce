/*
 * Finds embedded data by name and returns it as a copy or as text lines. The program registers one
 * provider; before that, or after a null is set, lookups through ProgramResources find nothing
 * instead of failing.
 */
#include "uploader/resources.h"

#include <atomic>

namespace qv {
namespace {

class TNoResources final : public TResourceProvider {
 public:
  std::optional<std::string_view> Find(std::string_view) const override { return std::nullopt; }
};

const TNoResources kNoResources;
// Not owned: the registered provider must stay alive as long as anything looks up through it.
std::atomic<const TResourceProvider*> g_program_resources{nullptr};

}  // namespace

std::optional<std::string_view> TResourceTable::Find(std::string_view name) const {
  for (const auto& entry : FEntries) {
    // With duplicate names the first entry wins.
    if (entry.Name == name) return entry.Data;
  }
  return std::nullopt;
}

void SetProgramResources(const TResourceProvider* resources) {
  g_program_resources.store(resources);
}

const TResourceProvider& ProgramResources() {
  // Loaded once, so that the test and the dereference see the same pointer.
  const TResourceProvider* p = g_program_resources.load();
  return p != nullptr ? *p : kNoResources;
}

std::optional<std::string> LoadResourceStream(std::string_view name,
                                              const TResourceProvider& from) {
  const auto data = from.Find(name);
  if (!data) return std::nullopt;
  return std::string(*data);
}

std::optional<std::vector<std::string>> LoadResourceStrings(std::string_view name,
                                                            const TResourceProvider& from) {
  const auto data = from.Find(name);
  if (!data) return std::nullopt;
  return SplitTextLines(*data);
}

// CR, LF and CR LF each end one line. Blank lines are kept, but a break at the very end adds no
// empty line after it.
std::vector<std::string> SplitTextLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\r' || text[i] == '\n') {
      lines.emplace_back(text.substr(start, i - start));
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = ++i;
    } else {
      ++i;
    }
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

}  // namespace qv
