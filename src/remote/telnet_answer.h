#pragma once
// The answer of a line-based telnet console, taken as its bytes arrive. A 7 Days to Die console copies
// its log to every telnet client, each line of the form "2024-05-01T12:00:00 123.456 INF …": such a
// line is another client's or the server's, never the answer to a command, and is left out. Any other
// line is kept: a telnet console gives nothing else that tells one client's output from another's.

#include <cstddef>
#include <string>
#include <string_view>

namespace quilm::remote {

// Whether `head`, the beginning of a line, starts a 7 Days to Die log line: yes, no, or not yet known.
enum class LogLineHead { yes, no, undecided };
LogLineHead sdtd_log_line_head(std::string_view head);

class TelnetAnswer {
 public:
  // Takes the next bytes (NUL padding dropped); true when the kept answer grew.
  bool feed(std::string_view bytes);
  // Bytes kept so far.
  std::size_t size() const { return kept_.size(); }
  // The kept bytes as UTF-8 (bad bytes replaced), trailing white space removed; a line whose
  // beginning is not yet known to be a log line counts as kept.
  std::string text() const;

 private:
  enum class Line { start, undecided, kept, dropped };
  std::string kept_;
  std::string head_;  // of the current line while it is undecided
  Line line_ = Line::start;
};

}  // namespace quilm::remote
