#include "devicelib/secret_bytes.h"

#include <cstring>

namespace qv {

void WipeBytes(std::string& bytes) {
  // explicit_bzero, unlike memset, is not dropped as a dead store before the free.
  if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
  bytes.clear();
}

void TSecretBytes::Assign(std::string_view bytes) {
  Wipe();
  bytes_.assign(bytes.data(), bytes.size());
}

void TSecretBytes::Wipe() {
  WipeBytes(bytes_);
}

}  // namespace qv
