/*
 * Splits the path on '/', keeps the last piece that is neither empty nor ".", and gives it as
 * UTF-8 or, when there is none, the default name.
 */
#include "engine/file_name.h"

#include "common/utf8.h"

namespace zi::engine {

std::string file_name(std::string_view path) {
  std::string_view last;
  std::size_t pos = 0;
  // Runs while pos reaches the end, so the piece after the last slash is seen too; "a//b/." leaves
  // last as "b".
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view piece = path.substr(pos, slash - pos);
    if (!piece.empty() && piece != ".") last = piece;
    pos = slash + 1;
  }
  if (last.empty() || last == "..") return "photo.jpg";
  return lossy_utf8(last);
}

}  // namespace zi::engine
