#pragma once
// A libarchive read handle that reads entry names as UTF-8 whatever the process locale: libarchive turns
// UTF-8 names (pax records, zip's UTF-8 flag) into the locale's charset, which under "C" fails for
// anything beyond ASCII. The handle sets a UTF-8 locale for the calling thread while it lives, so it
// is made, used and dropped on one thread.

#include <locale.h>

#include <string>

struct archive;

namespace quilm::base {

class LibarchiveReader {
 public:
  LibarchiveReader();
  ~LibarchiveReader();
  LibarchiveReader(const LibarchiveReader&) = delete;
  LibarchiveReader& operator=(const LibarchiveReader&) = delete;

  struct archive* get() const {
    return archive_;
  }
  // libarchive's text for the last failure, or `fallback` when it has none.
  std::string error_text(const char* fallback = "unknown archive error") const;

 private:
  locale_t utf8_ = nullptr;
  locale_t previous_ = nullptr;
  struct archive* archive_ = nullptr;
};

}  // namespace quilm::base
