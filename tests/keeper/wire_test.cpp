/*
 * Checks how messages survive the trip through frames and how a LineBuffer drops and finds its
 * lines. Encoded bytes are fed to a FrameReader in pieces and taken out with next(), which has
 * three results: an error, an empty value while a frame is still incomplete, or a message. The
 * buffer tests push lines and walk them by sequence number with after(). Each case builds its own
 * reader or buffer, so nothing carries over between cases.
 */
#include "keeper/wire.h"

#include <gtest/gtest.h>

#include "keeper/line_buffer.h"

namespace quilm::keeper {
namespace {

TEST(KeeperWire, EveryMessageComesBackAsItWasSentWhateverTheCuts) {
  const std::vector<Message> messages = {
      Hello{"mc-1", 4242, 4242, 987654321, 1700000000, true},
      Hello{"", 1, 1, 0, -5, false},
      SpawnFailed{2},
      Busy{},
      Line{1, Stream::out, 1700000001, "hello"},
      Line{2, Stream::err, 0, std::string("nul\0inside", 10)},
      Line{3, Stream::out, 7, std::string(70000, 'x')},
      Line{90, Stream::out, 8, "after a gap", 86, R"("after a gap")"},
      Exited{3, 1700000002, 3, std::nullopt},
      Exited{0, 9, std::nullopt, 15},
      Exited{1, 1, -1, std::nullopt},
      SignalResult{0},
      SignalResult{3},
      Attach{},
      Attach{12345},
      Ack{~std::uint64_t{0}},
      Signal{9},
      Collected{},
  };
  std::string stream;
  for (const auto& m : messages) encode(m, stream);
  // Cuts of 1 and 3 bytes split even the four-byte length, while the last cut hands over the whole
  // stream in one feed.
  for (std::size_t cut : {std::size_t{1}, std::size_t{3}, std::size_t{7}, stream.size()}) {
    SCOPED_TRACE(cut);
    FrameReader reader;
    std::vector<Message> read;
    for (std::size_t at = 0; at < stream.size(); at += cut) {
      reader.feed(std::string_view(stream).substr(at, cut));
      // One feed may complete several frames or none, so next() is drained until it gives an empty
      // value.
      for (;;) {
        auto next = reader.next();
        ASSERT_TRUE(next.has_value()) << next.error();
        if (!*next) break;
        read.push_back(std::move(**next));
      }
    }
    EXPECT_EQ(read, messages);
    EXPECT_EQ(reader.buffered(), 0u);
  }
}

TEST(KeeperWire, FramesThatAreNotAKeepersAreRefused) {
  // Writes the length low byte first, so 3 becomes 03 00 00 00. It is not compared with the body,
  // which lets a case announce more bytes than it supplies.
  auto frame = [](std::uint32_t length, std::string body) {
    std::string out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
    return out + body;
  };
  // The frame above the limit has no body: it must be refused on its length alone, not held while
  // the reader waits for more bytes.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty frame", frame(0, "")},
      {"longer than the limit", frame(kMaxFrameBytes + 1, "")},
      {"unknown kind", frame(1, "\x63")},
      {"kind without its fields", frame(1, "\x08")},
      {"trailing bytes", frame(3, std::string("\x0A\x00\x00", 3))},
      {"an attach without its position", frame(1, "\x07")},
      {"stream that is neither", [&] {
         std::string line = encode(Line{1, Stream::out, 0, "x"});
         // Skips the 4 length bytes, 1 kind byte and 8 bytes of sequence number to reach the
         // stream byte.
         line[4 + 1 + 8] = 7;
         return line;
       }()},
      {"text longer than its frame", frame(6, std::string("\x01\xFF\x00\x00\x00\x00", 6))},
      {"flag that is neither", [&] {
         std::string hello = encode(Hello{"a", 1, 1, 1, 1, true});
         // The flag is the last field of an encoded Hello, so the last byte is the one to spoil.
         hello.back() = 2;
         return hello;
       }()},
  };
  for (const auto& c : cases) {
    FrameReader reader;
    reader.feed(c.bytes);
    // An incomplete frame would give a value that is empty inside, so this accepts only a real
    // error.
    EXPECT_FALSE(reader.next().has_value()) << c.name;
  }
}

// The keeper's frame of a held line reads back as the line with its gap and its page payload.
TEST(KeeperWire, AConsoleLineIsFramedWithItsGapAndItsJsonForm) {
  // Builds the expected JSON for 65536 control bytes: six characters each plus two quotes, 393218
  // bytes in all.
  std::string controls = "\"";
  for (int i = 0; i < 65536; ++i) controls += "\\u0001";
  controls += "\"";
  const struct {
    Line held;
    std::uint64_t dropped;
    std::string json;
  } cases[] = {
      {Line{5, Stream::out, 1700000000, "plain"}, 0, R"("plain")"},
      {Line{9, Stream::out, 1, "quote \" back\\ tab\t nl\n bell\x07 \u00e9 bad\xff"}, 3,
       "\"quote \\\" back\\\\ tab\\t nl\\n bell\\u0007 \u00e9 bad\uFFFD\""},
      {Line{10, Stream::out, 1, ""}, 0, R"("")"},
      {Line{11, Stream::err, 1, "standard error has no page payload"}, 7, ""},
      // The longest line at six bytes of JSON a byte still fits a frame.
      {Line{12, Stream::out, 1, std::string(65536, '\x01')}, 0, controls},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held.seq);
    std::string frame;
    encode_console_line(c.held, c.dropped, frame);
    FrameReader reader;
    reader.feed(frame);
    auto read = reader.next();
    // The first test rules out an error, the second an incomplete frame; only then may the message
    // be taken out below.
    ASSERT_TRUE(read && *read);
    Line want = c.held;
    // The held line carries neither the gap nor the JSON. The encoder adds both, so they are set
    // here before the comparison; for standard error the gap is sent but the JSON stays empty.
    want.dropped = c.dropped;
    want.json = c.json;
    EXPECT_EQ(std::get<Line>(**read), want);
  }
}

// Numbers start at 1, so after(0) gives the oldest held line, and each further step asks for the
// first line above the last one seen.
std::vector<std::uint64_t> held(const LineBuffer& buffer) {
  std::vector<std::uint64_t> seqs;
  for (const Line* line = buffer.after(0); line != nullptr; line = buffer.after(line->seq)) seqs.push_back(line->seq);
  return seqs;
}

TEST(KeeperLineBuffer, KeepsTheNewestLinesWithinItsBounds) {
  const struct {
    const char* name;
    LineBufferLimits limits;
    // Each line costs its text plus sizeof(Line). A bound of 3 * (1000 + sizeof(Line)) therefore
    // holds exactly three lines of 1000 bytes, leaving 4, 5 and 6.
    std::size_t text_bytes;
    std::vector<std::uint64_t> kept;
  } cases[] = {
      {"under both bounds", {10, 1 << 20}, 10, {1, 2, 3, 4, 5, 6}},
      {"the count bound", {4, 1 << 20}, 10, {3, 4, 5, 6}},
      {"the byte bound", {100, 3 * (1000 + sizeof(Line))}, 1000, {4, 5, 6}},
      {"a line above the byte bound alone stays", {100, 10}, 1000, {6}},
  };
  for (const auto& c : cases) {
    LineBuffer buffer(c.limits);
    for (int i = 0; i < 6; ++i) buffer.push(Stream::out, 0, std::string(c.text_bytes, 'a'));
    EXPECT_EQ(held(buffer), c.kept) << c.name;
    EXPECT_EQ(buffer.last_seq(), 6u) << c.name;
    // What the bounds dropped is not stored: the gap stays in the numbers.
    EXPECT_EQ(buffer.acked(), 0u) << c.name;
    EXPECT_EQ(buffer.after(0)->seq, c.kept.front()) << c.name;
  }
}

TEST(KeeperLineBuffer, AcknowledgedLinesGoAndTheRestIsFoundByNumber) {
  LineBuffer buffer;
  for (const char* text : {"a", "b", "c", "d"}) buffer.push(Stream::err, 5, text);
  buffer.ack(2);
  EXPECT_EQ(held(buffer), (std::vector<std::uint64_t>{3, 4}));
  EXPECT_EQ(buffer.acked(), 2u);
  EXPECT_EQ(buffer.after(0)->text, "c");  // before the held ones: the oldest held
  EXPECT_EQ(buffer.after(3)->text, "d");
  EXPECT_EQ(buffer.after(4), nullptr);
  // Were the mark stored as 99, lines pushed later with numbers from 5 on would already count as
  // acknowledged.
  buffer.ack(99);  // beyond the last: up to the last
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_EQ(buffer.acked(), 4u);
  EXPECT_EQ(buffer.bytes(), 0u);
}

}  // namespace
}  // namespace quilm::keeper
