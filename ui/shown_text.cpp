/*
 * Shapes text for display, either as a single line or piece by piece between CR LF pairs, which
 * are kept.
 */
#include "ui/shown_text.h"

#include <string>

#include "devicelib/one_line.h"

namespace qv {

QString ShownLine(std::string_view text) {
  return QString::fromStdString(OneLineText(text, TOneLineForm::Window));
}

QString ShownLine(const QString& text) {
  return ShownLine(text.toStdString());
}

QString ShownText(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  size_t from = 0;
  for (;;) {
    const size_t end = text.find("\r\n", from);
    // For the last piece end is npos; the count is then at least what remains, and substr stops at
    // the text's end.
    AppendOneLine(text.substr(from, end - from), TOneLineForm::Window, shown);
    if (end == std::string_view::npos) break;
    shown.append("\r\n");
    from = end + 2;
  }
  return QString::fromStdString(shown);
}

QString ShownText(const QString& text) {
  return ShownText(text.toStdString());
}

}  // namespace qv
