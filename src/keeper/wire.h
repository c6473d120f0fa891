#pragma once
// What a console keeper and a launcher say to each other over the keeper's Unix-domain socket.
//
// Each message is one frame: its length (4 bytes, little-endian, counting what follows), its kind (1 byte)
// and its fields: integers little-endian of fixed width, texts as a 4-byte length and their bytes.
//
// The keeper opens every connection with Hello (or SpawnFailed when the server could not be started, or
// Busy while another launcher is attached). The launcher that takes the server answers Attach with the
// number of the last line it has stored of this run; the keeper then sends every line it holds after that
// one (and after the last one acknowledged), then the live stream, and Exited once the server has ended and
// all its lines are sent. The launcher acknowledges stored lines (Ack), may ask for a signal to the server's
// group (Signal, answered by SignalResult) and ends the keeper with Collected once it has stored the lines
// and the exit. Before its Attach, anything else a launcher sends ends its connection.
//
// Lines are numbered without a gap. Where the keeper had to drop lines (it keeps only the newest while the
// launcher is away or slower than the server), the next line it sends says how many went right before it.
//
// Signal SIGTERM is the stop: the keeper sends SIGTERM to the group at once and SIGKILL kStopGrace later
// (keeper.h) unless the group has ended, then ends the descendants re-parented to it; a second SIGTERM
// while the stop runs changes nothing. Besides Collected the keeper also ends once the exit is sent and
// every line up to Exited::last_seq is acknowledged, or when no launcher is attached `linger` after the
// end (its exit file, exit_file.h, tells how the server ended).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quilm::keeper {

enum class Stream : std::uint8_t { out = 1, err = 2 };

// Keeper to launcher.
struct Hello {
  std::string server_id;
  std::uint32_t pid = 0;
  std::uint32_t pgid = 0;
  std::uint64_t start_ticks = 0;  // the server's start time as the kernel counts it
  std::int64_t started_at = 0;    // Unix seconds, taken by the keeper right after the spawn
  bool running = true;            // false once the server (its whole group) has ended
  bool operator==(const Hello&) const = default;
};
struct SpawnFailed {
  int error = 0;  // errno of the server's spawn
  bool operator==(const SpawnFailed&) const = default;
};
struct Busy {
  bool operator==(const Busy&) const = default;
};
struct Line {
  std::uint64_t seq = 0;  // one numbering across both streams, from 1
  Stream stream = Stream::out;
  std::int64_t at = 0;  // Unix seconds when the keeper read it
  std::string text;     // UTF-8, without its line feed
  // The lines numbered right before this one that the keeper dropped unsent (seq - dropped - 1 is the
  // last line sent, or the one the launcher stored).
  std::uint64_t dropped = 0;
  // A standard-output line's text as a JSON string, the page's event payload as it is; empty for
  // standard error.
  std::string json;
  bool operator==(const Line&) const = default;
};
struct Exited {
  std::uint64_t last_seq = 0;  // the last line of the server
  std::int64_t at = 0;         // Unix seconds when the keeper saw the end
  std::optional<int> code;     // exited normally
  std::optional<int> signal;   // ended by a signal
  bool operator==(const Exited&) const = default;
};
struct SignalResult {
  int error = 0;  // 0, or errno of the kill
  bool operator==(const SignalResult&) const = default;
};

// Launcher to keeper.
struct Attach {
  std::uint64_t stored = 0;  // the last line of this run that the launcher has stored (0: none)
  bool operator==(const Attach&) const = default;
};
struct Ack {
  std::uint64_t seq = 0;  // every line up to this one is stored
  bool operator==(const Ack&) const = default;
};
struct Signal {
  int number = 0;  // SIGTERM or SIGKILL
  bool operator==(const Signal&) const = default;
};
struct Collected {
  bool operator==(const Collected&) const = default;
};

using Message = std::variant<Hello, SpawnFailed, Busy, Line, Exited, SignalResult, Attach, Ack, Signal, Collected>;

// A frame's length field never exceeds this (a console line is at most 64 KiB and its mark, and its JSON
// form at most six times that).
inline constexpr std::uint32_t kMaxFrameBytes = 1024 * 1024;

// Appends the message's frame to `out`.
void encode(const Message& message, std::string& out);
std::string encode(const Message& message);
// The keeper's frame of a held console line (whose `dropped` and `json` are not kept): `dropped` as given,
// the JSON form written from the text straight into the frame.
void encode_console_line(const Line& line, std::uint64_t dropped, std::string& out);

// Splits a byte stream into messages.
class FrameReader {
 public:
  void feed(std::string_view bytes) { pending_.append(bytes); }
  // The next whole message; nullopt until more bytes come; an error for a frame that is too long, of an
  // unknown kind or whose fields do not fit it (the stream cannot be read on after that).
  std::expected<std::optional<Message>, std::string> next();
  std::size_t buffered() const { return pending_.size() - at_; }

 private:
  std::string pending_;
  std::size_t at_ = 0;
};

}  // namespace quilm::keeper
