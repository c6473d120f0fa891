/*
 * Ties a libarchive read handle to a UTF-8 character locale on the calling thread, restoring the
 * earlier locale on destruction.
 */
#include "base/libarchive_reader.h"

#include <archive.h>

#include <new>

namespace quilm::base {

LibarchiveReader::LibarchiveReader() {
  utf8_ = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  // Without a C.UTF-8 locale the thread keeps its current one.
  if (utf8_ != nullptr) previous_ = uselocale(utf8_);
  archive_ = archive_read_new();
  if (archive_ == nullptr) throw std::bad_alloc();
}

LibarchiveReader::~LibarchiveReader() {
  archive_read_free(archive_);
  if (utf8_ != nullptr) {
    // The thread must leave this locale before it is freed.
    uselocale(previous_);
    freelocale(utf8_);
  }
}

std::string LibarchiveReader::error_text(const char* fallback) const {
  std::string text = archive_error_string(archive_) != nullptr ? archive_error_string(archive_) : "";
  // Some of libarchive's texts end in a line break.
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text.empty() ? fallback : text;
}

}  // namespace quilm::base
