// quilm-dev: calls one library function per subcommand and prints one JSON line,
// {"ok":true,...} or {"ok":false,"error":TEXT}; exits 0 on success, 1 otherwise.
//
//   quilm-dev extract ARCHIVE DIR            extract_tar_checked
//   quilm-dev zip-entry ZIP NAME MAX OUT     read_zip_entry, the bytes written to OUT

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_write.h"
#include "base/zip_reader.h"
#include "updater/archive.h"

namespace {

using Args = std::vector<std::string>;
// The fields after "ok":true, written into the open object; or the error text.
using Result = std::expected<std::function<void(quilm::base::json::Writer&)>, std::string>;

Result no_fields() {
  return [](quilm::base::json::Writer&) {};
}

Result extract(const Args& args) {
  if (auto done = quilm::updater::extract_tar_checked(args[0], args[1]); !done) return std::unexpected(done.error());
  return no_fields();
}

Result zip_entry(const Args& args) {
  std::uint64_t max = 0;
  const std::string& text = args[2];
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), max);
  if (ec != std::errc() || end != text.data() + text.size()) return std::unexpected("MAX must be a byte count");
  auto bytes = quilm::base::read_zip_entry(args[0], args[1], max);
  if (!bytes) return std::unexpected(bytes.error());
  std::ofstream out(args[3], std::ios::binary | std::ios::trunc);
  out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
  out.close();
  if (!out) return std::unexpected("Write failed: " + args[3]);
  return [size = bytes->size()](quilm::base::json::Writer& w) { w.field("bytes", size); };
}

struct Command {
  std::size_t arity;
  const char* usage;
  Result (*run)(const Args&);
};

const std::map<std::string_view, Command>& commands() {
  static const std::map<std::string_view, Command> table{
      {"extract", {2, "extract ARCHIVE DIR", extract}},
      {"zip-entry", {4, "zip-entry ZIP NAME MAX OUT", zip_entry}},
  };
  return table;
}

std::string usage() {
  std::string text = "usage: quilm-dev";
  const char* separator = " ";
  for (const auto& [name, command] : commands()) {
    text += separator;
    text += command.usage;
    separator = " | ";
  }
  return text;
}

int print(const Result& result) {
  quilm::base::json::Writer w;
  w.begin_object().field("ok", result.has_value());
  if (result)
    (*result)(w);
  else
    w.field("error", result.error());
  w.end_object();
  std::puts(w.take().c_str());
  return result ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const Args words(argv + 1, argv + argc);
  if (words.empty()) return print(std::unexpected(usage()));
  const auto found = commands().find(words[0]);
  if (found == commands().end() || words.size() - 1 != found->second.arity) return print(std::unexpected(usage()));
  return print(found->second.run(Args(words.begin() + 1, words.end())));
}
