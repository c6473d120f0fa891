/*
 * Turns messages into length-prefixed frames and back. On the way out, encode picks the variant's
 * alternative, encode_frame reserves four length bytes, writes kind and fields through Writer and
 * then fills the length in. On the way in, FrameReader collects bytes, cuts off a frame once it is
 * whole and lets read_fields rebuild the message through Reader. The field order stands in
 * write_fields, read_fields and, for console lines, encode_console_line, and must stay the same in
 * them.
 */
#include "keeper/wire.h"

#include <cstring>
#include <type_traits>

#include <fmt/format.h>

#include "base/json_write.h"

namespace quilm::keeper {
namespace {

// Kinds on the wire; the order of the variant's alternatives.
template <typename T, std::size_t I = 0>
constexpr std::uint8_t kind_of() {
  // Counts through the variant until T matches: Hello at index 0 gets kind 1, Collected at index 9
  // gets kind 10. Reordering the alternatives changes the numbers sent, while the case labels in
  // read_fields are written out by hand and must follow.
  if constexpr (std::is_same_v<T, std::variant_alternative_t<I, Message>>) {
    return static_cast<std::uint8_t>(I + 1);
  } else {
    return kind_of<T, I + 1>();
  }
}

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  template <typename T>
  void integer(T value) {
    using U = std::make_unsigned_t<T>;
    auto bits = static_cast<U>(value);
    // Lowest byte first, whatever the host's byte order: a 32-bit 258 goes out as 2, 1, 0, 0.
    for (std::size_t i = 0; i < sizeof(T); ++i) out_.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
  }
  void text(std::string_view value) {
    integer(static_cast<std::uint32_t>(value.size()));
    out_.append(value);
  }
  void optional(const std::optional<int>& value) {
    // The number is written even when absent, as 0, so the field takes five bytes either way.
    integer<std::uint8_t>(value ? 1 : 0);
    integer<std::int32_t>(value.value_or(0));
  }

 private:
  std::string& out_;
};

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  template <typename T>
  bool integer(T& value) {
    // Checked before reading, so a short frame yields false and neither value nor in_ changes.
    if (in_.size() < sizeof(T)) return false;
    std::make_unsigned_t<T> bits = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      bits |= static_cast<std::make_unsigned_t<T>>(static_cast<unsigned char>(in_[i])) << (8 * i);
    }
    value = static_cast<T>(bits);
    in_.remove_prefix(sizeof(T));
    return true;
  }
  bool text(std::string& value) {
    std::uint32_t size = 0;
    // The size comes from the peer; comparing it with the bytes at hand comes first, so a huge
    // claim allocates nothing.
    if (!integer(size) || in_.size() < size) return false;
    value.assign(in_.substr(0, size));
    in_.remove_prefix(size);
    return true;
  }
  bool optional(std::optional<int>& value) {
    std::uint8_t present = 0;
    std::int32_t number = 0;
    if (!integer(present) || !integer(number) || present > 1) return false;
    value = present ? std::optional<int>(number) : std::nullopt;
    return true;
  }
  bool flag(bool& value) {
    std::uint8_t byte = 0;
    if (!integer(byte) || byte > 1) return false;
    value = byte == 1;
    return true;
  }
  bool done() const { return in_.empty(); }

 private:
  std::string_view in_;
};

template <typename T>
void write_fields(Writer& w, const T& m) {
  if constexpr (std::is_same_v<T, Hello>) {
    w.text(m.server_id);
    w.integer(m.pid);
    w.integer(m.pgid);
    w.integer(m.start_ticks);
    w.integer(m.started_at);
    w.integer<std::uint8_t>(m.running ? 1 : 0);
  } else if constexpr (std::is_same_v<T, SpawnFailed> || std::is_same_v<T, SignalResult>) {
    w.integer<std::int32_t>(m.error);
  } else if constexpr (std::is_same_v<T, Line>) {
    w.integer(m.seq);
    w.integer(static_cast<std::uint8_t>(m.stream));
    w.integer(m.at);
    w.integer(m.dropped);
    w.text(m.text);
    w.text(m.json);
  } else if constexpr (std::is_same_v<T, Exited>) {
    w.integer(m.last_seq);
    w.integer(m.at);
    w.optional(m.code);
    w.optional(m.signal);
  } else if constexpr (std::is_same_v<T, Attach>) {
    w.integer(m.stored);
  } else if constexpr (std::is_same_v<T, Ack>) {
    w.integer(m.seq);
  } else if constexpr (std::is_same_v<T, Signal>) {
    w.integer<std::int32_t>(m.number);
  }
}

std::optional<Message> read_fields(std::uint8_t kind, std::string_view fields) {
  Reader r(fields);
  auto finish = [&](Message m) -> std::optional<Message> {
    // Bytes left over mean that sender and reader disagree about the fields, so the message is
    // refused.
    if (!r.done()) return std::nullopt;
    return m;
  };
  switch (kind) {
    case 1: {
      Hello m;
      if (!r.text(m.server_id) || !r.integer(m.pid) || !r.integer(m.pgid) || !r.integer(m.start_ticks) ||
          !r.integer(m.started_at) || !r.flag(m.running)) {
        return std::nullopt;
      }
      return finish(std::move(m));
    }
    case 2: {
      std::int32_t error = 0;
      if (!r.integer(error)) return std::nullopt;
      return finish(SpawnFailed{error});
    }
    case 3:
      return finish(Busy{});
    case 4: {
      Line m;
      std::uint8_t stream = 0;
      if (!r.integer(m.seq) || !r.integer(stream) || !r.integer(m.at) || !r.integer(m.dropped) || !r.text(m.text) ||
          !r.text(m.json)) {
        return std::nullopt;
      }
      // The raw byte is compared before the cast, so a Stream from the wire is out or err.
      if (stream != static_cast<std::uint8_t>(Stream::out) && stream != static_cast<std::uint8_t>(Stream::err)) {
        return std::nullopt;
      }
      m.stream = static_cast<Stream>(stream);
      return finish(std::move(m));
    }
    case 5: {
      Exited m;
      if (!r.integer(m.last_seq) || !r.integer(m.at) || !r.optional(m.code) || !r.optional(m.signal)) return std::nullopt;
      return finish(m);
    }
    case 6: {
      std::int32_t error = 0;
      if (!r.integer(error)) return std::nullopt;
      return finish(SignalResult{error});
    }
    case 7: {
      Attach m;
      if (!r.integer(m.stored)) return std::nullopt;
      return finish(m);
    }
    case 8: {
      Ack m;
      if (!r.integer(m.seq)) return std::nullopt;
      return finish(m);
    }
    case 9: {
      std::int32_t number = 0;
      if (!r.integer(number)) return std::nullopt;
      return finish(Signal{number});
    }
    case 10:
      return finish(Collected{});
    default:
      return std::nullopt;
  }
}

template <typename T>
void encode_frame(const T& message, std::string& out) {
  // out may already hold earlier frames, so the length is measured and patched from start, not
  // from the front.
  const std::size_t start = out.size();
  out.append(4, '\0');
  Writer w(out);
  w.integer(kind_of<T>());
  write_fields(w, message);
  const auto length = static_cast<std::uint32_t>(out.size() - start - 4);
  for (std::size_t i = 0; i < 4; ++i) out[start + i] = static_cast<char>((length >> (8 * i)) & 0xFF);
}

}  // namespace

void encode(const Message& message, std::string& out) {
  std::visit([&](const auto& m) { encode_frame(m, out); }, message);
}

// Writes the same layout as encode_frame does for a Line, without first building a Line that
// carries a JSON copy.
void encode_console_line(const Line& line, std::uint64_t dropped, std::string& out) {
  const std::size_t start = out.size();
  out.append(4, '\0');
  Writer w(out);
  w.integer(kind_of<Line>());
  w.integer(line.seq);
  w.integer(static_cast<std::uint8_t>(line.stream));
  w.integer(line.at);
  w.integer(dropped);
  w.text(line.text);
  // The JSON form's length is known once it is written.
  const std::size_t json_at = out.size();
  w.integer(std::uint32_t{0});
  // For standard error nothing is appended and the length stays 0, which reads back as an empty
  // json.
  if (line.stream == Stream::out) base::json::append_quoted(out, line.text);
  const auto json_length = static_cast<std::uint32_t>(out.size() - json_at - 4);
  for (std::size_t i = 0; i < 4; ++i) out[json_at + i] = static_cast<char>((json_length >> (8 * i)) & 0xFF);
  const auto length = static_cast<std::uint32_t>(out.size() - start - 4);
  for (std::size_t i = 0; i < 4; ++i) out[start + i] = static_cast<char>((length >> (8 * i)) & 0xFF);
}

std::string encode(const Message& message) {
  std::string out;
  encode(message, out);
  return out;
}

std::expected<std::optional<Message>, std::string> FrameReader::next() {
  std::string_view rest(pending_);
  rest.remove_prefix(at_);
  if (rest.size() < 4) return std::optional<Message>{};
  std::uint32_t length = 0;
  Reader(rest).integer(length);
  // The kind byte counts towards the length, so 0 cannot be a frame. An error leaves at_ unmoved,
  // so further calls meet the same frame and fail again.
  if (length < 1 || length > kMaxFrameBytes) return std::unexpected(fmt::format("keeper frame of {} bytes", length));
  if (rest.size() < 4 + static_cast<std::size_t>(length)) return std::optional<Message>{};
  const auto kind = static_cast<std::uint8_t>(rest[4]);
  // With a length of 9, the kind is byte 4 and the fields are the 8 bytes from byte 5.
  auto message = read_fields(kind, rest.substr(5, length - 1));
  if (!message) return std::unexpected(fmt::format("keeper frame of kind {} cannot be read", kind));
  at_ += 4 + static_cast<std::size_t>(length);
  // Keep the buffer small: drop what has been read once it is most of it.
  if (at_ > 64 * 1024 && at_ * 2 > pending_.size()) {
    // Erasing moves the unread rest to the front. Waiting until more than 64 KiB is read and
    // outweighs the rest keeps that copy smaller than what was consumed.
    pending_.erase(0, at_);
    at_ = 0;
  }
  return message;
}

}  // namespace quilm::keeper
