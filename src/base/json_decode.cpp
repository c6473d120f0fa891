/*
 * Reads JSON into typed C++ objects through TypeOps tables, either from text with nlohmann's SAX
 * parser or from an already parsed value with walk, which sends the same events. Handler finds a
 * Slot for each value, from the root, the last object key or the open array, and that slot's
 * operations then store a scalar or push a Container for the nested level. Both sides share a
 * Context, which holds the stack of open containers and the first error; a false return from any
 * step ends the read. Values are stored as they arrive, so a failed read can leave the target
 * partly filled. Separately, parse_untrusted builds a plain JSON value under the same nesting
 * limit, and a few functions word values and mismatches for error texts.
 */
#include "base/json_decode.h"

#include <charconv>
#include <cmath>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/quoted_form.h"
#include "base/utf8.h"

namespace quilm::base::json {

namespace {

// Pairs the operations for one expected value with the address handed to them. The target is null
// for kIgnore and kUnit, whose functions do not look at it.
struct Slot {
  const TypeOps* ops = nullptr;
  void* target = nullptr;
};

// The reader of one open object or array.
class Container {
 public:
  explicit Container(bool is_object) : is_object(is_object) {}
  virtual ~Container() = default;
  // Object members: where the value of this key goes.
  virtual bool key(std::string_view, Slot&, Context&) { return false; }
  // Array elements: where the next element goes.
  virtual bool element(Slot&, Context&) { return false; }
  // After "}" or "]".
  virtual bool end(Context&) { return true; }

  // Handler::next_slot branches on this: an object's value uses the slot chosen by the preceding
  // key, while an array is asked for a slot at each element.
  const bool is_object;
};

}  // namespace

class Context {
 public:
  // Keeps the first message only, so a later, more general failure cannot hide the cause. The
  // result is false in every case, which lets callers write "return ctx.fail(...)".
  bool fail(std::string message) {
    if (!error) error = std::move(message);
    return false;
  }
  // The new container becomes the innermost one and receives the following keys or elements until
  // Handler::leave pops it.
  bool push(std::unique_ptr<Container> c) {
    stack.push_back(std::move(c));
    return true;
  }

  std::optional<std::string> error;
  // Outermost first, innermost last. The stack owns the containers; it is empty before the root
  // value and again once a root object or array has closed.
  std::vector<std::unique_ptr<Container>> stack;
};

namespace {

// ---- Descriptions -----------------------------------------------------------------------------------

std::string describe(const Scalar& v) {
  switch (v.kind) {
    case Scalar::Kind::null:
      return "null";
    case Scalar::Kind::boolean:
      return v.boolean ? "boolean `true`" : "boolean `false`";
    case Scalar::Kind::integer:
      return fmt::format("integer `{}`", v.integer);
    case Scalar::Kind::unsigned_integer:
      return fmt::format("integer `{}`", v.unsigned_integer);
    case Scalar::Kind::floating:
      return fmt::format("floating point `{}`", float_display(v.floating));
    case Scalar::Kind::string:
      return "string " + quoted_form(v.string);
  }
  // Reached only if kind holds none of the listed values; it gives the function a result on that
  // path too.
  return "null";
}

std::string container_word(bool object) { return object ? "map" : "sequence"; }

// ---- Skipping unknown values ------------------------------------------------------------------------

bool ignore_scalar(void*, const Scalar&, Context&) { return true; }
// Declared ahead because the three parts refer to each other: kIgnore names these functions, they
// create an IgnoreContainer, and that hands out kIgnore again.
bool ignore_object(void*, Context& ctx);
bool ignore_array(void*, Context& ctx);
std::string ignore_expected() { return "any value"; }
constexpr TypeOps kIgnore{&ignore_expected, &ignore_scalar, &ignore_object, &ignore_array};

// Accepts whatever an unknown key holds, at every level below it. The content is still walked, so
// syntax errors and the nesting limit count inside it, but repeated keys there go unnoticed.
class IgnoreContainer : public Container {
 public:
  using Container::Container;
  bool key(std::string_view, Slot& out, Context&) override {
    out = {&kIgnore, nullptr};
    return true;
  }
  bool element(Slot& out, Context&) override {
    out = {&kIgnore, nullptr};
    return true;
  }
};

bool ignore_object(void*, Context& ctx) { return ctx.push(std::make_unique<IgnoreContainer>(true)); }
bool ignore_array(void*, Context& ctx) { return ctx.push(std::make_unique<IgnoreContainer>(false)); }

// ---- The value of a unit variant ({"<wire>": null}) --------------------------------------------------

std::string unit_expected() { return "unit"; }
// Null is the one accepted value, so {"a": null} can select variant "a" while {"a": 1} fails with
// "invalid type: integer `1`, expected unit".
bool unit_scalar(void*, const Scalar& v, Context& ctx) {
  if (v.kind == Scalar::Kind::null) return true;
  return detail::type_mismatch(ctx, v, "unit");
}
bool unit_object(void*, Context& ctx) { return detail::container_mismatch(ctx, true, "unit"); }
bool unit_array(void*, Context& ctx) { return detail::container_mismatch(ctx, false, "unit"); }
constexpr TypeOps kUnit{&unit_expected, &unit_scalar, &unit_object, &unit_array};

// ---- Records ----------------------------------------------------------------------------------------

std::string length_expectation(const RecordSpec& spec) {
  // The count covers all fields, including defaulted ones, so it can be larger than the
  // min_elements that RecordArray::end tests against.
  const auto n = spec.fields.size();
  return fmt::format("struct {} with {} element{}", spec.name, n, n == 1 ? "" : "s");
}

// Reads a record written as an object, in any key order. The spec is held by reference and must
// outlive the read; seen_ has one flag per field, at the same index as in spec.fields.
class RecordObject : public Container {
 public:
  RecordObject(const RecordSpec& spec, void* target)
      : Container(true), spec_(spec), target_(target), seen_(spec.fields.size(), false) {}

  bool key(std::string_view key, Slot& out, Context& ctx) override {
    for (std::size_t i = 0; i < spec_.fields.size(); ++i) {
      const Field& f = spec_.fields[i];
      if (f.key != key) continue;
      // Checked before the second value is read, so the field keeps what the first occurrence
      // stored, though the read as a whole fails.
      if (seen_[i]) return ctx.fail(fmt::format("duplicate field `{}`", f.key));
      seen_[i] = true;
      out = {f.ops, f.access(target_)};
      return true;
    }
    // An unknown key is no error: its value is read and dropped, and since nothing records the
    // key, it may occur more than once.
    out = {&kIgnore, nullptr};
    return true;
  }

  // Names the first missing required field in spec order, not in the order of the input. Other
  // absent fields pass, and their targets are left as they were.
  bool end(Context& ctx) override {
    for (std::size_t i = 0; i < spec_.fields.size(); ++i) {
      if (!seen_[i] && spec_.fields[i].presence == Presence::required)
        return ctx.fail(fmt::format("missing field `{}`", spec_.fields[i].key));
    }
    return true;
  }

 private:
  const RecordSpec& spec_;
  void* target_;
  std::vector<bool> seen_;
};

// Reads a record written as an array, where the position selects the field: element 0 goes to
// fields[0], and so on. As in RecordObject, the spec must outlive the read.
class RecordArray : public Container {
 public:
  RecordArray(const RecordSpec& spec, void* target) : Container(false), spec_(spec), target_(target) {}

  bool element(Slot& out, Context& ctx) override {
    // One element more than there are fields fails here, before its value is read. The test also
    // keeps the index below within the vector.
    if (count_ >= spec_.fields.size()) return ctx.fail("trailing characters");
    const Field& f = spec_.fields[count_++];
    out = {f.ops, f.access(target_)};
    return true;
  }

  bool end(Context& ctx) override {
    // Trailing defaulted fields may be left out. With three fields of which only the last is
    // defaulted, min_elements is 2, so two elements pass and one gives "invalid length 1".
    if (count_ < spec_.min_elements)
      return ctx.fail(fmt::format("invalid length {}, expected {}", count_, length_expectation(spec_)));
    return true;
  }

 private:
  const RecordSpec& spec_;
  void* target_;
  std::size_t count_ = 0;
};

// ---- Lists ------------------------------------------------------------------------------------------

class ListArray : public Container {
 public:
  ListArray(void* target, const TypeOps* element, void* (*append)(void*))
      : Container(false), target_(target), element_(element), append_(append) {}

  bool element(Slot& out, Context&) override {
    // append_ makes room for one element and returns its address. The next call comes after this
    // element is complete and any container for it has been popped, so those containers do not use
    // the address after the list has grown again.
    out = {element_, append_(target_)};
    return true;
  }

 private:
  void* target_;
  const TypeOps* element_;
  void* (*append_)(void*);
};

// ---- Maps -------------------------------------------------------------------------------------------

class MapObject : public Container {
 public:
  MapObject(void* target, const TypeOps* value, void* (*insert)(void*, std::string_view))
      : Container(true), target_(target), value_(value), insert_(insert) {}

  bool key(std::string_view key, Slot& out, Context& ctx) override {
    // A null result from insert_ means the key is already present. Unlike an unknown record field,
    // a repeated map key therefore ends the read.
    void* slot = insert_(target_, key);
    if (slot == nullptr) return ctx.fail(fmt::format("duplicate key `{}`", key));
    out = {value_, slot};
    return true;
  }

 private:
  void* target_;
  const TypeOps* value_;
  void* (*insert_)(void*, std::string_view);
};

// ---- Enumerations -----------------------------------------------------------------------------------

std::optional<std::size_t> find_variant(const EnumSpec& spec, std::string_view text) {
  // Compares exactly, including case, and returns the position in wire_values; that ordinal is
  // what the set callbacks receive.
  for (std::size_t i = 0; i < spec.wire_values.size(); ++i)
    if (spec.wire_values[i] == text) return i;
  return std::nullopt;
}

bool unknown_variant(const EnumSpec& spec, std::string_view text, Context& ctx) {
  return ctx.fail(fmt::format("unknown variant `{}`, expected {}", text, spec.expected_variants));
}

// Reads the object form of an enum value, {"<wire>": null}. Exactly one key is allowed: key()
// rejects a second one and end() rejects an empty object.
class EnumObject : public Container {
 public:
  EnumObject(const EnumSpec& spec, void* target, void (*set)(void*, std::size_t))
      : Container(true), spec_(spec), target_(target), set_(set) {}

  bool key(std::string_view key, Slot& out, Context& ctx) override {
    // The counter is raised even when the test fails the read, so the message for a second key
    // says "invalid length 2".
    if (keys_++ > 0)
      return ctx.fail(fmt::format("invalid length {}, expected enum {} as a map with one key", keys_, spec_.name));
    const auto ordinal = find_variant(spec_, key);
    if (!ordinal) return unknown_variant(spec_, key, ctx);
    // The variant is stored before its value is seen. If that value then turns out not to be null,
    // kUnit fails the read with the target already changed.
    set_(target_, *ordinal);
    out = {&kUnit, nullptr};
    return true;
  }

  bool end(Context& ctx) override {
    if (keys_ == 0) return ctx.fail(fmt::format("invalid length 0, expected enum {} as a map with one key", spec_.name));
    return true;
  }

 private:
  const EnumSpec& spec_;
  void* target_;
  void (*set_)(void*, std::size_t);
  std::size_t keys_ = 0;
};

// ---- The driver -------------------------------------------------------------------------------------

// "[json.exception.parse_error.101] parse error at …" → "parse error at …". The parser quotes the bytes it
// last read, which need not be UTF-8; the text is made UTF-8 so it can be shown and sent on.
std::string syntax_error_text(std::string_view what) {
  if (!what.empty() && what.front() == '[') {
    // Cuts the bracketed identifier only when a closing "] " follows; otherwise the text is kept
    // whole.
    if (const auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return utf8_lossy(what);
}

// Offers the callbacks that nlohmann's sax_parse expects; walk calls them too. Scalars all go
// through scalar(), and each callback returns false to stop the source of events.
class Handler {
 public:
  Handler(Context& ctx, Slot root) : ctx_(ctx), root_(root) {}

  // A default-made Scalar stands for null here, as it does for walk's null case.
  bool null() { return scalar(Scalar{}); }
  bool boolean(bool v) {
    Scalar s;
    s.kind = Scalar::Kind::boolean;
    s.boolean = v;
    return scalar(s);
  }
  bool number_integer(std::int64_t v) {
    Scalar s;
    s.kind = Scalar::Kind::integer;
    s.integer = v;
    return scalar(s);
  }
  bool number_unsigned(std::uint64_t v) {
    Scalar s;
    s.kind = Scalar::Kind::unsigned_integer;
    s.unsigned_integer = v;
    return scalar(s);
  }
  // The second argument is the number as written in the text, which the parser passes along; it is
  // unused, and its default lets walk pass the value alone.
  bool number_float(double v, const std::string& = {}) {
    Scalar s;
    s.kind = Scalar::Kind::floating;
    s.floating = v;
    return scalar(s);
  }
  bool string(const std::string& v) {
    Scalar s;
    s.kind = Scalar::Kind::string;
    s.string = v;
    return scalar(s);
  }
  // JSON text has no binary values, so this comes from walk. The slot is fetched first because the
  // message needs its expected text, and because a surplus array element should fail as such.
  bool binary(const nlohmann::json::binary_t&) {
    Slot slot;
    if (!next_slot(slot)) return false;
    return ctx_.fail(fmt::format("invalid type: byte array, expected {}", slot.ops->expected()));
  }
  bool start_object(std::size_t = 0) {
    Slot slot;
    // The depth is checked first, so a container that is too deep is rejected before it takes up a
    // slot or has an element made for it.
    if (!enter() || !next_slot(slot)) return false;
    // On success begin_object must have pushed exactly one container: the keys that follow go to
    // the top of the stack, and end_object pops one entry. The same holds for begin_array.
    return slot.ops->begin_object(slot.target, ctx_);
  }
  // Only the slot is chosen here; the value arrives with the next event and picks it up from
  // pending_. The stack cannot be empty, since a key comes only inside an open object.
  bool key(const std::string& k) { return ctx_.stack.back()->key(k, pending_, ctx_); }
  bool end_object() { return leave(); }
  bool start_array(std::size_t = 0) {
    Slot slot;
    if (!enter() || !next_slot(slot)) return false;
    return slot.ops->begin_array(slot.target, ctx_);
  }
  bool end_array() { return leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& ex) {
    return ctx_.fail(syntax_error_text(ex.what()));
  }

 private:
  bool scalar(const Scalar& v) {
    Slot slot;
    if (!next_slot(slot)) return false;
    return slot.ops->scalar(slot.target, v, ctx_);
  }
  bool next_slot(Slot& out) {
    // With no container open, the value is the root. It may be taken once; a second root value
    // fails.
    if (ctx_.stack.empty()) {
      if (root_used_) return ctx_.fail("trailing characters");
      root_used_ = true;
      out = root_;
      return true;
    }
    Container& top = *ctx_.stack.back();
    if (top.is_object) {
      // Copied out at once, so keys of a nested object may overwrite pending_ without disturbing
      // the value being read.
      out = pending_;
      return true;
    }
    return top.element(out, ctx_);
  }
  bool enter() {
    // The count covers open objects and arrays together, ignored ones included. kMaxDepth nested
    // levels pass and the next one fails.
    if (++depth_ > kMaxDepth) return ctx_.fail("recursion limit exceeded");
    return true;
  }
  bool leave() {
    --depth_;
    // Taken off the stack before end() runs, so end() sees its parent on top; the local pointer
    // keeps the container alive until the call returns.
    std::unique_ptr<Container> top = std::move(ctx_.stack.back());
    ctx_.stack.pop_back();
    return top->end(ctx_);
  }

  Context& ctx_;
  Slot root_;
  Slot pending_;
  bool root_used_ = false;
  std::size_t depth_ = 0;
};

// Replays a parsed value as the events the parser would send for it, stopping at the first false.
// The recursion is bounded by the handler, because start_object and start_array fail beyond
// kMaxDepth before any child is visited.
template <class J>
bool walk(const J& v, Handler& h) {
  using T = nlohmann::detail::value_t;
  switch (v.type()) {
    case T::null:
      return h.null();
    case T::boolean:
      return h.boolean(v.template get<bool>());
    case T::number_integer:
      return h.number_integer(v.template get<std::int64_t>());
    case T::number_unsigned:
      return h.number_unsigned(v.template get<std::uint64_t>());
    case T::number_float:
      return h.number_float(v.template get<double>());
    case T::string:
      return h.string(v.template get_ref<const std::string&>());
    case T::binary:
      return h.binary(nlohmann::json::binary_t(v.get_binary()));
    case T::object:
      if (!h.start_object()) return false;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!h.key(it.key()) || !walk(it.value(), h)) return false;
      }
      return h.end_object();
    case T::array:
      if (!h.start_array()) return false;
      for (const auto& e : v) {
        if (!walk(e, h)) return false;
      }
      return h.end_array();
    case T::discarded:
      break;
  }
  // A discarded value is reported as null.
  return h.null();
}

template <class J>
std::optional<std::string> read_dom(const J& value, const TypeOps* ops, void* target) {
  Context ctx;
  Handler h(ctx, Slot{ops, target});
  // An operation may return false without recording a message. The fallback text keeps such a
  // failure from looking like success, since callers judge by whether an error came back.
  if (!walk(value, h) && !ctx.error) ctx.fail("invalid JSON value");
  return std::move(ctx.error);
}

template <class J>
Scalar scalar_of(const J& v) {
  Scalar s;
  switch (v.type()) {
    case nlohmann::detail::value_t::boolean:
      s.kind = Scalar::Kind::boolean;
      s.boolean = v.template get<bool>();
      break;
    case nlohmann::detail::value_t::number_integer:
      s.kind = Scalar::Kind::integer;
      s.integer = v.template get<std::int64_t>();
      break;
    case nlohmann::detail::value_t::number_unsigned:
      s.kind = Scalar::Kind::unsigned_integer;
      s.unsigned_integer = v.template get<std::uint64_t>();
      break;
    case nlohmann::detail::value_t::number_float:
      s.kind = Scalar::Kind::floating;
      s.floating = v.template get<double>();
      break;
    case nlohmann::detail::value_t::string:
      s.kind = Scalar::Kind::string;
      s.string = v.template get_ref<const std::string&>();
      break;
    // Null stays the default Scalar. Objects, arrays and binary values would end up here too,
    // which is why describe_dom handles them before calling this.
    default:
      break;
  }
  return s;
}

template <class J>
std::string describe_dom(const J& v) {
  if (v.is_object()) return "map";
  if (v.is_array()) return "sequence";
  if (v.is_binary()) return "byte array";
  return describe(scalar_of(v));
}

}  // namespace

// ---- Public texts -----------------------------------------------------------------------------------

std::string float_display(double value) {
  // These have no digits to lay out, and the search for 'e' below relies on a finite number.
  if (!std::isfinite(value)) return std::isnan(value) ? "NaN" : (value < 0 ? "-inf" : "inf");
  // Shortest round-trip digits, written out without an exponent: 1e21 → "1000000000000000000000.0".
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back to the same double. A
  // long result such as -2.2250738585072014e-308 has 24 characters, so the buffer has room to
  // spare.
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const auto e = sci.find('e');
  std::string digits;
  bool negative = false;
  // Collects the digits before the exponent without sign or point: "-1.25e+01" gives negative and
  // "125".
  for (const char c : sci.substr(0, e)) {
    if (c == '-') negative = true;
    else if (c != '.') digits += c;
  }
  int exponent = 0;
  // from_chars does not accept a leading '+', so it is stepped over, while a '-' is left in place
  // to be parsed.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  // digits d1 d2 … dn mean d1.d2…dn × 10^exponent.
  const int point = exponent + 1;
  std::string out = negative ? "-" : "";
  // The value is below 1, so zeros go between the point and the digits: 0.00123 is "1.23e-03",
  // with digits "123" and point -2, giving "0." + "00" + "123".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    // A whole number, filled up with zeros: 150 is "1.5e+02", with digits "15" and point 3, giving
    // "15" + "0" + ".0". Zero has digits "0" and point 1 and becomes "0.0".
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    out += ".0";
  } else {
    // The point falls inside the digits: 12.5 has digits "125" and point 2, giving "12" + "." +
    // "5".
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string describe_unexpected(const nlohmann::json& value) { return describe_dom(value); }
std::string describe_unexpected(const nlohmann::ordered_json& value) { return describe_dom(value); }

// Same wording as detail::type_mismatch, for callers that hold a parsed value instead of a Scalar.
std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_dom(value), expected);
}
std::string invalid_type(const nlohmann::ordered_json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_dom(value), expected);
}
// For a value whose type fits but whose content does not, such as a number out of range.
std::string invalid_value(const nlohmann::json& value, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_dom(value), expected);
}
std::string invalid_value(const nlohmann::ordered_json& value, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_dom(value), expected);
}

// ---- Specs ------------------------------------------------------------------------------------------

RecordSpec::RecordSpec(std::string_view name, std::vector<Field> fields)
    : name(name), fields(std::move(fields)), min_elements(0) {
  // Ends as one past the last field that is not defaulted: required, defaulted, required,
  // defaulted gives 3. A defaulted field ahead of a required one must still be present in the
  // array form, as positions cannot be skipped. this-> is needed because the parameter of the same
  // name has been moved from.
  for (std::size_t i = 0; i < this->fields.size(); ++i)
    if (this->fields[i].presence != Presence::defaulted) min_elements = i + 1;
}

EnumSpec::EnumSpec(std::string_view name, std::vector<std::string_view> wire_values)
    : name(name), wire_values(std::move(wire_values)) {
  // The list is worded once here and reused by unknown_variant. Values "a" and "b" give "one of
  // `a`, `b`", and a single value stands alone without "one of".
  if (this->wire_values.empty()) {
    expected_variants = "there are no variants";
  } else if (this->wire_values.size() == 1) {
    expected_variants = fmt::format("`{}`", this->wire_values.front());
  } else {
    expected_variants = "one of ";
    for (std::size_t i = 0; i < this->wire_values.size(); ++i) {
      if (i) expected_variants += ", ";
      expected_variants += fmt::format("`{}`", this->wire_values[i]);
    }
  }
}

// ---- Codec helpers ----------------------------------------------------------------------------------

namespace detail {

// Context is defined in this source file, so codecs elsewhere report their errors through this
// function.
bool fail(Context& ctx, std::string message) { return ctx.fail(std::move(message)); }

bool type_mismatch(Context& ctx, const Scalar& value, const std::string& expected) {
  return ctx.fail(fmt::format("invalid type: {}, expected {}", describe(value), expected));
}

bool container_mismatch(Context& ctx, bool object, const std::string& expected) {
  return ctx.fail(fmt::format("invalid type: {}, expected {}", container_word(object), expected));
}

// A record is accepted in both forms, matched by key in an object and by position in an array.
bool begin_record(const RecordSpec& spec, void* target, bool object, Context& ctx) {
  if (object) return ctx.push(std::make_unique<RecordObject>(spec, target));
  return ctx.push(std::make_unique<RecordArray>(spec, target));
}

// Handles the plain string form, while enum_object takes the one-key map. The target is set only
// after the text has matched a variant.
bool enum_scalar(const EnumSpec& spec, void* target, void (*set)(void*, std::size_t), const Scalar& v,
                 Context& ctx) {
  if (v.kind != Scalar::Kind::string) return type_mismatch(ctx, v, "enum " + spec.name);
  const auto ordinal = find_variant(spec, v.string);
  if (!ordinal) return unknown_variant(spec, v.string, ctx);
  set(target, *ordinal);
  return true;
}

bool enum_object(const EnumSpec& spec, void* target, void (*set)(void*, std::size_t), Context& ctx) {
  return ctx.push(std::make_unique<EnumObject>(spec, target, set));
}

bool begin_list(void* target, const TypeOps* element, void* (*append)(void*), Context& ctx) {
  return ctx.push(std::make_unique<ListArray>(target, element, append));
}

bool begin_map(void* target, const TypeOps* value, void* (*insert)(void*, std::string_view), Context& ctx) {
  return ctx.push(std::make_unique<MapObject>(target, value, insert));
}

bool string_scalar(std::string& target, const Scalar& v, Context& ctx) {
  if (v.kind != Scalar::Kind::string) return type_mismatch(ctx, v, "a string");
  target.assign(v.string);
  return true;
}

bool bool_scalar(bool& target, const Scalar& v, Context& ctx) {
  if (v.kind != Scalar::Kind::boolean) return type_mismatch(ctx, v, "a boolean");
  target = v.boolean;
  return true;
}

// Integers arrive in two kinds: nlohmann's parser gives non-negative numbers as unsigned and
// negative ones as signed, and a value built in code may hold either. A floating point number is a
// type mismatch even when it is whole, such as 1.0.
bool signed_scalar(std::int64_t& out, std::int64_t min, std::int64_t max, const char* name, const Scalar& v,
                   Context& ctx) {
  if (v.kind == Scalar::Kind::integer) {
    if (v.integer < min || v.integer > max) return ctx.fail(fmt::format("invalid value: {}, expected {}", describe(v), name));
    out = v.integer;
    return true;
  }
  if (v.kind == Scalar::Kind::unsigned_integer) {
    // Compared as unsigned, so a number above the int64 range is rejected instead of wrapping to a
    // negative one. Only max is tested, which relies on min not being positive and max not being
    // negative.
    if (v.unsigned_integer > static_cast<std::uint64_t>(max))
      return ctx.fail(fmt::format("invalid value: {}, expected {}", describe(v), name));
    out = static_cast<std::int64_t>(v.unsigned_integer);
    return true;
  }
  return type_mismatch(ctx, v, name);
}

bool unsigned_scalar(std::uint64_t& out, std::uint64_t max, const char* name, const Scalar& v, Context& ctx) {
  if (v.kind == Scalar::Kind::integer) {
    // The sign is tested before the cast, because -1 would become 18446744073709551615 and pass
    // when max is the full uint64 range.
    if (v.integer < 0 || static_cast<std::uint64_t>(v.integer) > max)
      return ctx.fail(fmt::format("invalid value: {}, expected {}", describe(v), name));
    out = static_cast<std::uint64_t>(v.integer);
    return true;
  }
  if (v.kind == Scalar::Kind::unsigned_integer) {
    if (v.unsigned_integer > max) return ctx.fail(fmt::format("invalid value: {}, expected {}", describe(v), name));
    out = v.unsigned_integer;
    return true;
  }
  return type_mismatch(ctx, v, name);
}

// Takes integers as well as floating point numbers. Integers beyond 2^53 in size may be rounded to
// the nearest double.
bool double_scalar(double& out, const char* name, const Scalar& v, Context& ctx) {
  switch (v.kind) {
    case Scalar::Kind::integer:
      out = static_cast<double>(v.integer);
      return true;
    case Scalar::Kind::unsigned_integer:
      out = static_cast<double>(v.unsigned_integer);
      return true;
    case Scalar::Kind::floating:
      out = v.floating;
      return true;
    default:
      return type_mismatch(ctx, v, name);
  }
}

// ---- Entry points -----------------------------------------------------------------------------------

std::optional<std::string> read_text(std::string_view text, const TypeOps* ops, void* target) {
  // The parser skips a byte-order mark and stops at a NUL byte as if the text ended there.
  if (text.starts_with("\xEF\xBB\xBF"))
    return "syntax error at line 1, column 1: a byte-order mark is not allowed";
  // Only the part before the first NUL is parsed; without one, substr takes the whole text.
  const auto nul = text.find('\0');
  const std::string_view parsed = text.substr(0, nul);

  Context ctx;
  Handler h(ctx, Slot{ops, target});
  const bool ok = nlohmann::json::sax_parse(parsed.begin(), parsed.end(), &h, nlohmann::json::input_format_t::json,
                                            /*strict=*/true, /*ignore_comments=*/false);
  // The handler's own message comes first, as it names the cause, whether a syntax error or a
  // mismatch. The generic text serves only when the parse failed without one.
  if (ctx.error) return std::move(ctx.error);
  if (!ok) return "invalid JSON";
  // Tested last, so an error ahead of the NUL is reported in preference. "{}" followed by a NUL is
  // valid up to there and then fails here, even if nothing comes after the NUL.
  if (nul != std::string_view::npos) return "trailing characters";
  return std::nullopt;
}

std::optional<std::string> read_value(const nlohmann::json& value, const TypeOps* ops, void* target) {
  return read_dom(value, ops, target);
}

std::optional<std::string> read_value(const nlohmann::ordered_json& value, const TypeOps* ops, void* target) {
  return read_dom(value, ops, target);
}

}  // namespace detail

namespace {

// nlohmann's own value builder, stopped at the nesting limit.
template <class J>
class DepthLimitedBuilder : public nlohmann::detail::json_sax_dom_parser<J> {
  using Base = nlohmann::detail::json_sax_dom_parser<J>;

 public:
  // With exceptions off, the base class reports its failures through parse_error and a false
  // return.
  explicit DepthLimitedBuilder(J& root) : Base(root, /*allow_exceptions_=*/false) {}

  // These functions hide the base's rather than override virtual ones. It works because sax_parse
  // is a template on the handler type and so calls this class directly.
  bool start_object(std::size_t size) { return enter() && Base::start_object(size); }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool start_array(std::size_t size) { return enter() && Base::start_array(size); }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  // Stores the message and stops, leaving what has been built so far in place for parse_untrusted
  // to hand out.
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& ex) {
    error = syntax_error_text(ex.what());
    return false;
  }

  std::optional<std::string> error;

 private:
  bool enter() {
    // Counts as Handler::enter does, so both ways of reading accept the same nesting.
    if (++depth_ <= kMaxDepth) return true;
    error = "recursion limit exceeded";
    return false;
  }
  std::size_t depth_ = 0;
};

}  // namespace

// Returns the parsed value or an error text. On failure, a non-null read_so_far receives whatever
// had been built when parsing stopped; on success it is left untouched.
template <ParsedJson J>
std::expected<J, std::string> parse_untrusted(std::string_view text, J* read_so_far) {
  J root;
  DepthLimitedBuilder<J> builder(root);
  const bool ok = J::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                               /*strict=*/true, /*ignore_comments=*/false);
  if (ok && !builder.error) return root;
  if (read_so_far != nullptr) *read_so_far = std::move(root);
  return std::unexpected(builder.error.value_or("invalid JSON"));
}

// The template's body is in this source file, so other files can link only against the types
// instantiated here; a further JSON type needs its own line.
template std::expected<nlohmann::json, std::string> parse_untrusted(std::string_view, nlohmann::json*);
template std::expected<nlohmann::ordered_json, std::string> parse_untrusted(std::string_view, nlohmann::ordered_json*);

}  // namespace quilm::base::json
