// Outside text (a board's answer, a file's name or contents, a child's output) as one line of
// plain text, for the log and for the window. Valid UTF-8 stays as it is. CR, LF and tab become
// blanks; every other control character (below 0x20, DEL, U+0080 to U+009F) and every byte that
// is not part of a valid UTF-8 character becomes the escape "\xHH", one for each byte. So nothing
// in the text can start a line, act on a terminal or make a file binary, and every byte can be
// read back from what is shown.
#pragma once

#include <string>
#include <string_view>

namespace qv {

enum class TOneLineForm {
  // The log escapes the bytes of the Unicode line and paragraph separators (U+2028, U+2029) and
  // the backslash itself ("\\"), so that a text cannot pose as an escape.
  Log,
  // The window shows the separators as blanks and a backslash as it is; the form is the same
  // when made again, so a text the window shows may pass through it twice.
  Window,
};

void AppendOneLine(std::string_view text, TOneLineForm form, std::string& out);
std::string OneLineText(std::string_view text, TOneLineForm form);

}  // namespace qv
