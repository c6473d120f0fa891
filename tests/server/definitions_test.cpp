/*
 * Pins down the JSON form of a server definition in both directions: which texts the reader takes,
 * the exact message for many that it refuses, and the text the writer produces, byte for byte.
 * Most inputs start from one minimal document; small helpers change it through JSON pointers,
 * splice raw text into it or flatten it into an array, and a parameterized test runs the resulting
 * texts through the reader. Separate tests then look at the values read, at full round trips and
 * at the names of the enumerators. The tests share no mutable state, so their order does not
 * matter.
 */
#include "server/definitions.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quilm::server {
namespace {

using nlohmann::ordered_json;

// The 17 required keys, each with a value of its type.
ordered_json minimal() {
  // ordered_json keeps the keys in the order written here, and array_form() depends on it: there a
  // value's position alone decides which field it fills, so moving a key here would shift values
  // into the wrong fields. Each call parses a fresh document, so an edit made for one case cannot
  // reach another.
  return ordered_json::parse(R"({
    "id": "rust-main", "displayName": "Rust Main", "description": "Vanilla", "game": "Rust",
    "engine": "unity", "icon": "rust.png", "accentColor": "#ce422b", "tags": ["pvp", "eu"],
    "installPath": {"windows": "C:\\Servers\\Rust", "linux": "/srv/rust", "macos": null},
    "remote": {"host": "", "sshPort": 22, "sshUser": "steam"},
    "rcon": {"port": 28016, "protocol": "source-rcon"},
    "ports": [{"port": 28015, "proto": "udp", "purpose": "game"}],
    "launch": {"type": "local-process", "command": "RustDedicated.exe -batchmode", "workdir": "."},
    "monitor": {"type": "source-query", "queryPort": 28015},
    "update": {"type": "steamcmd", "appId": "258550"},
    "mods": [{"id": "oxide", "name": "Oxide", "type": "framework", "source": "github", "enabled": true}],
    "velmoracpIntegration": false
  })");
}

// The minimal definition as the writer gives it back: no white space, and the optional keys that
// were absent spelled out as null. The exception is `mandatory` in the mod entry, which was absent
// too but comes out as its default, true. A new field in the definition has to be added here at
// its place in the written order.
const char* const kMinimalWritten =
    R"({"id":"rust-main","displayName":"Rust Main","description":"Vanilla","game":"Rust","engine":"unity",)"
    R"("icon":"rust.png","accentColor":"#ce422b","tags":["pvp","eu"],)"
    R"("installPath":{"windows":"C:\\Servers\\Rust","linux":"/srv/rust","macos":null},)"
    R"("remote":{"host":"","sshPort":22,"sshUser":"steam","screenName":null},)"
    R"("rcon":{"port":28016,"protocol":"source-rcon","txAdminPort":null},)"
    R"("ports":[{"port":28015,"proto":"udp","purpose":"game"}],)"
    R"("launch":{"type":"local-process","command":"RustDedicated.exe -batchmode","workdir":"."},)"
    R"("monitor":{"type":"source-query","queryPort":28015,"apiPort":null,"rconPort":null,)"
    R"("playerCountEndpoint":null,"statusEndpoint":null},)"
    R"("update":{"type":"steamcmd","appId":"258550","checkUrl":null,"channel":null,"packId":null},)"
    R"("mods":[{"id":"oxide","name":"Oxide","type":"framework","source":"github","enabled":true,)"
    R"("version":null,"mandatory":true,"category":null}],)"
    R"("velmoracpIntegration":false,"antiCheat":null,"banner":null,"bgVideo":null,"connectUrl":null,)"
    R"("clientAppId":null,"modpack":null})";

// A JSON pointer into the minimal definition and the value to put there (null json = remove the key).
struct Edit {
  std::string pointer;
  std::optional<ordered_json> value;  // nullopt: remove
};

// Applies the edits in the order given and returns compact text. A replaced key keeps its place in
// its object, while a key that was not there goes to the end.
std::string edited(const std::vector<Edit>& edits) {
  ordered_json doc = minimal();
  for (const auto& e : edits) {
    const nlohmann::json_pointer<std::string> ptr(e.pointer);
    // This asks whether a value was given, not whether it is null. `{"/banner", nullptr}` carries
    // a JSON null and writes `"banner":null`; `{"/id", std::nullopt}` carries nothing and takes
    // the key out. The reader treats the two differently for required fields, so the cases must
    // not mix them up.
    if (e.value) {
      // Missing targets are created: `/ports/1` adds a second entry, because the minimal list
      // holds only index 0.
      doc[ptr] = *e.value;
    } else {
      // The key is erased from the object that holds it: for `/remote/sshUser` that is `/remote`,
      // for `/id` the whole document. Erasing by name works on objects only, so a pointer to an
      // array element cannot be used for a removal.
      doc[ptr.parent_pointer()].erase(ptr.back());
    }
  }
  return doc.dump();
}

// The minimal definition's object text with raw text spliced in right after its opening brace.
std::string with_prefix_members(const std::string& members) { return "{" + members + minimal().dump().substr(1); }

// The array form: the values of the minimal definition in declaration order, then `extra` more.
std::string array_form(std::size_t count) {
  // In this form the field names are gone, and the reader can tell fields apart only by position.
  ordered_json values = ordered_json::array();
  const ordered_json doc = minimal();
  for (const auto& [k, v] : doc.items()) values.push_back(v);
  // Values for the six optional fields from antiCheat to modpack, in the order the writer puts
  // them. With the 17 required ones they make the 23 elements named in the reader's messages. The
  // nulls among them check that an optional may be null by position as well as by key.
  const ordered_json optional_values[] = {"EAC", nullptr, "bg.mp4", "steam://connect", "252490", nullptr};
  for (const auto& v : optional_values) values.push_back(v);
  while (values.size() > count) values.erase(values.size() - 1);
  while (values.size() < count) values.push_back(nullptr);
  // By now the list has been cut or padded with nulls to `count`. 16 loses velmoracpIntegration,
  // the last required value, and must fail; 17 holds just the required ones and 23 the full
  // record, and both read; 24 has one null too many and must fail.
  return values.dump();
}

struct Case {
  const char* name;
  std::string text;
  // Has three states: a null pointer means the text must read, a message means it must fail with
  // exactly that message, and kAnyError means it must fail with whatever message.
  const char* error;  // nullptr: reads
};

// GoogleTest finds this overload through the argument's namespace and prints the case's name for
// the parameter, instead of a dump of the object's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ReadCases : public ::testing::TestWithParam<Case> {};

TEST_P(ReadCases, ReadsOrFailsWithTheText) {
  const auto& c = GetParam();
  const auto result = deserialize_server_config(c.text);
  if (c.error == nullptr) {
    ASSERT_TRUE(result.has_value()) << result.error();
  } else {
    // The streamed text is evaluated only when the assertion fails, which is just when `result`
    // holds a value, so dereferencing it here is valid. It shows what the reader made of a text it
    // should have refused.
    ASSERT_FALSE(result.has_value()) << serialize_server_config(*result);
    // The pointer is known not to be null here, so its first character can be looked at. It tells
    // a message to compare from kAnyError, where being refused is enough.
    if (*c.error) {
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

// Kept as text for the cases that an ordered_json document cannot express: a key that occurs
// twice, a comma before the closing brace, or characters before and after the value. Those are
// made by cutting and joining this string.
const std::string kMin = minimal().dump();
const char* const kAnyError = "";  // rejected; the reader's own wording

INSTANTIATE_TEST_SUITE_P(
    Definitions, ReadCases,
    ::testing::Values(
        Case{"minimal", kMin, nullptr},
        Case{"optional_keys_null",
             edited({{"/antiCheat", nullptr}, {"/banner", nullptr}, {"/bgVideo", nullptr}, {"/connectUrl", nullptr},
                     {"/clientAppId", nullptr}, {"/modpack", nullptr}}),
             nullptr},
        Case{"without_velmoracp", edited({{"/velmoracpIntegration", std::nullopt}}),
             "missing field `velmoracpIntegration`"},
        Case{"without_id_and_mods", edited({{"/id", std::nullopt}, {"/mods", std::nullopt}}), "missing field `id`"},
        Case{"missing_nested", edited({{"/remote/sshUser", std::nullopt}}), "missing field `sshUser`"},
        Case{"second_banner_after_null", with_prefix_members(R"("banner":null,"banner":"b.png",)"),
             "duplicate field `banner`"},
        Case{"duplicate_before_its_value_is_read", with_prefix_members(R"("banner":null,"banner":)") + "garbage",
             "duplicate field `banner`"},
        Case{"duplicate_through_escaped_key", with_prefix_members(R"("\u0069d":"x",)"), "duplicate field `id`"},
        Case{"duplicate_nested", std::string(kMin).replace(kMin.find(R"({"port":28015,)"), 1, R"({"port":1,)"),
             "duplicate field `port`"},
        Case{"unknown_key_twice", with_prefix_members(R"("extra":1,"extra":{"deep":[1,{"x":null}]},)"), nullptr},
        Case{"other_letter_case", edited({{"/displayName", std::nullopt}, {"/DisplayName", "Rust"}}),
             "missing field `displayName`"},
        Case{"array_form_17", array_form(17), nullptr},
        Case{"array_form_23", array_form(23), nullptr},
        Case{"array_form_16", array_form(16), "invalid length 16, expected struct ServerConfig with 23 elements"},
        Case{"array_form_24", array_form(24), kAnyError},
        Case{"array_form_empty", "[]", "invalid length 0, expected struct ServerConfig with 23 elements"},
        Case{"install_path_empty_object", edited({{"/installPath", ordered_json::object()}}), nullptr},
        Case{"install_path_two_nulls", edited({{"/installPath", ordered_json::parse("[null,null]")}}),
             "invalid length 2, expected struct InstallPaths with 3 elements"},
        Case{"install_path_three_nulls", edited({{"/installPath", ordered_json::parse("[null,null,null]")}}), nullptr},
        Case{"rcon_array_without_tx_admin", edited({{"/rcon", ordered_json::parse(R"([27015,"rest"])")}}),
             "invalid length 2, expected struct RconConfig with 3 elements"},
        Case{"remote_array_without_screen", edited({{"/remote", ordered_json::parse(R"(["h",22,"u"])")}}), nullptr},
        Case{"monitor_array_one", edited({{"/monitor", ordered_json::parse(R"(["rest-api"])")}}), nullptr},
        Case{"monitor_array_empty", edited({{"/monitor", ordered_json::array()}}),
             "invalid length 0, expected struct MonitorConfig with 6 elements"},
        Case{"mandatory_null", edited({{"/mods/0/mandatory", nullptr}}), "invalid type: null, expected a boolean"},
        Case{"port_65535", edited({{"/remote/sshPort", 65535}}), nullptr},
        Case{"port_0", edited({{"/remote/sshPort", 0}}), nullptr},
        Case{"port_65536", edited({{"/remote/sshPort", 65536}}), "invalid value: integer `65536`, expected u16"},
        Case{"port_negative", edited({{"/rcon/port", -1}}), "invalid value: integer `-1`, expected u16"},
        Case{"port_fraction", with_prefix_members(R"("rcon":{"port":27015.0,"protocol":"rest"},)"),
             "invalid type: floating point `27015.0`, expected u16"},
        Case{"port_exponent", with_prefix_members(R"("rcon":{"port":2.7e4,"protocol":"rest"},)"),
             "invalid type: floating point `27000.0`, expected u16"},
        Case{"port_as_text", edited({{"/ports/0/port", "27015"}}),
             "invalid type: string \"27015\", expected u16"},
        Case{"optional_port_out_of_range", edited({{"/monitor/apiPort", 70000}}),
             "invalid value: integer `70000`, expected u16"},
        Case{"launch_type_object_form", edited({{"/launch/type", ordered_json::parse(R"({"local-process":null})")}}),
             nullptr},
        Case{"launch_type_object_with_value", edited({{"/launch/type", ordered_json::parse(R"({"local-process":1})")}}),
             "invalid type: integer `1`, expected unit"},
        Case{"launch_type_object_two_members",
             edited({{"/launch/type", ordered_json::parse(R"({"local-process":null,"remote-ssh":null})")}}),
             kAnyError},
        Case{"launch_type_empty_object", edited({{"/launch/type", ordered_json::object()}}), kAnyError},
        Case{"launch_type_underscore", edited({{"/launch/type", "local_process"}}),
             "unknown variant `local_process`, expected one of `local-process`, `remote-ssh`, `steam-cmd-managed`"},
        Case{"launch_type_unknown_key", edited({{"/launch/type", ordered_json::parse(R"({"Local-Process":null})")}}),
             "unknown variant `Local-Process`, expected one of `local-process`, `remote-ssh`, `steam-cmd-managed`"},
        Case{"launch_type_number", edited({{"/launch/type", 0}}), "invalid type: integer `0`, expected enum LaunchType"},
        Case{"launch_type_null", edited({{"/launch/type", nullptr}}), "invalid type: null, expected enum LaunchType"},
        Case{"update_type_display_name_is_not_wire", edited({{"/update/type", "GitHub"}}),
             "unknown variant `GitHub`, expected one of `steamcmd`, `modrinth`, `fivem-artifact`, `custom`, "
             "`git-hub`"},
        Case{"minecraft_rcon_in_both", edited({{"/monitor/type", "minecraft-rcon"}, {"/rcon/protocol", "minecraft-rcon"}}),
             nullptr},
        Case{"modpack_null", edited({{"/modpack", nullptr}}), nullptr},
        Case{"modpack_empty_object", edited({{"/modpack", ordered_json::object()}}), "missing field `manifestUrl`"},
        Case{"modpack_array_form", edited({{"/modpack", ordered_json::parse(R"(["https://p/m.json"])")}}), nullptr},
        Case{"tags_null", edited({{"/tags", nullptr}}), "invalid type: null, expected a sequence"},
        Case{"ports_null", edited({{"/ports", nullptr}}), "invalid type: null, expected a sequence"},
        Case{"mods_null", edited({{"/mods", nullptr}}), "invalid type: null, expected a sequence"},
        Case{"lists_empty",
             edited({{"/tags", ordered_json::array()}, {"/ports", ordered_json::array()}, {"/mods", ordered_json::array()}}),
             nullptr},
        Case{"tag_not_text", edited({{"/tags/1", 5}}), "invalid type: integer `5`, expected a string"},
        Case{"port_elements_in_both_forms",
             edited({{"/ports/1", ordered_json::parse(R"([27016,"tcp","rcon"])")}}), nullptr},
        Case{"required_text_null", edited({{"/game", nullptr}}), "invalid type: null, expected a string"},
        Case{"flag_as_number", edited({{"/velmoracpIntegration", 1}}), "invalid type: integer `1`, expected a boolean"},
        Case{"record_as_text", edited({{"/remote", "x"}}), "invalid type: string \"x\", expected struct RemoteConfig"},
        Case{"record_as_null", edited({{"/launch", nullptr}}), "invalid type: null, expected struct LaunchConfig"},
        Case{"definition_as_number", "5", "invalid type: integer `5`, expected struct ServerConfig"},
        Case{"empty_remote_host", edited({{"/remote/host", ""}}), nullptr},
        Case{"byte_order_mark", "\xEF\xBB\xBF" + kMin, kAnyError},
        Case{"white_space_around", " \t\r\n" + kMin + " \n\r\t ", nullptr},
        Case{"trailing_character", kMin + "x", kAnyError},
        Case{"trailing_brace", kMin + "}", kAnyError},
        Case{"second_value", kMin + " " + kMin, kAnyError},
        Case{"leading_form_feed", "\f" + kMin, kAnyError},
        Case{"trailing_comma", kMin.substr(0, kMin.size() - 1) + ",}", kAnyError},
        Case{"empty_text", "", kAnyError},
        Case{"white_space_only", " \n ", kAnyError}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(Definitions, MinimalWritesAllKeysInOrderWithNulls) {
  const auto config = deserialize_server_config(minimal().dump());
  ASSERT_TRUE(config.has_value()) << config.error();
  // Compares bytes, not parsed values, so a changed key order, added white space or a null that is
  // left out fails here too.
  EXPECT_EQ(serialize_server_config(*config), kMinimalWritten);
}

TEST(Definitions, AbsentAndNullOptionalsReadAlike) {
  const auto absent = deserialize_server_config(minimal().dump());
  // Takes optionals from the top level and from nested records. `mandatory` is not among them:
  // absent it reads as true, but a null is refused as not being a boolean, so for that key the two
  // forms are not alike.
  const auto nulls = deserialize_server_config(edited({{"/antiCheat", nullptr}, {"/modpack", nullptr},
                                                       {"/remote/screenName", nullptr}, {"/monitor/apiPort", nullptr},
                                                       {"/mods/0/version", nullptr}, {"/rcon/txAdminPort", nullptr}}));
  ASSERT_TRUE(absent && nulls);
  EXPECT_EQ(*absent, *nulls);
}

TEST(Definitions, ReadValues) {
  // Uses the less usual spellings together: an empty object for the paths, an enumerator as an
  // object with a null member, and list elements in array form. The second mod gives five values,
  // id to enabled, and leaves off the remaining three, among them `mandatory`.
  auto config = deserialize_server_config(edited({{"/installPath", ordered_json::object()},
                                                  {"/launch/type", ordered_json::parse(R"({"steam-cmd-managed":null})")},
                                                  {"/rcon/protocol", "7dtd-telnet"},
                                                  {"/update/type", "git-hub"},
                                                  {"/ports/1", ordered_json::parse(R"([65535,"tcp","rcon"])")},
                                                  {"/mods/1", ordered_json::parse(R"(["a","A","t","modrinth",false])")}}));
  ASSERT_TRUE(config.has_value()) << config.error();
  // An empty object is accepted, and each platform's path is then unset, just as in a
  // default-constructed InstallPaths.
  EXPECT_EQ(config->install_path, InstallPaths{});
  EXPECT_EQ(config->launch.type, LaunchType::steam_cmd_managed);
  // A C++ name cannot start with a digit, so this enumerator differs from its wire value
  // `7dtd-telnet` by more than the separator.
  EXPECT_EQ(config->rcon.protocol, RconProtocol::sdtd_telnet);
  EXPECT_EQ(config->update.type, UpdateType::git_hub);
  EXPECT_EQ(config->update.app_id, "258550");
  EXPECT_EQ(config->monitor.query_port, 28015);
  EXPECT_EQ(config->monitor.api_port, std::nullopt);
  EXPECT_EQ(config->tags, (std::vector<std::string>{"pvp", "eu"}));
  ASSERT_EQ(config->ports.size(), 2u);
  // 65535 is the largest port a u16 holds; the cases above show 65536 being refused.
  EXPECT_EQ(config->ports[1], (PortDef{65535, "tcp", "rcon"}));
  ASSERT_EQ(config->mods.size(), 2u);
  EXPECT_TRUE(config->mods[0].mandatory);  // absent key
  EXPECT_TRUE(config->mods[1].mandatory);  // left off the array form
  EXPECT_FALSE(config->mods[1].enabled);
  EXPECT_EQ(config->mods[1].source, "modrinth");

  auto array = deserialize_server_config(array_form(17));
  ASSERT_TRUE(array.has_value()) << array.error();
  // Used as conditions, the optionals tell whether a value is present, not what it is: an empty
  // string would count as present and fail this check.
  EXPECT_FALSE(array->anti_cheat || array->banner || array->bg_video || array->connect_url || array->client_app_id ||
               array->modpack);
  EXPECT_EQ(array->id, "rust-main");
}

// Gives the optional fields values wherever it can, and picks ones that differ from the defaults,
// so that a field lost in writing or reading changes the record.
TEST(Definitions, FullRecordRoundTrips) {
  ServerConfig c;
  c.id = "fivem \"main\"";
  c.display_name = "Città \u2014 日本";
  // JSON does not allow raw control characters in a string, so the line feed, the tab and the 0x01
  // must be escaped by the writer and restored by the reader.
  c.description = "line\nbreak\ttab\\ \x01";
  c.game = "GTA V";
  c.engine = "fivem";
  c.icon = "";
  c.accent_color = "#fff";
  c.tags = {};
  // The unset path sits between two set ones, so the null has to stay in its own place.
  c.install_path = {"C:\\fx", std::nullopt, "/Applications/fx"};
  c.remote = {"203.0.113.7", 2222, "fx", "fxscreen"};
  c.rcon = {30120, RconProtocol::fivem_txadmin, 40120};
  // The same port number with two protocols: entries are kept as listed and not merged by number.
  c.ports = {{30120, "tcp", "game"}, {30120, "udp", "game"}};
  c.launch = {LaunchType::remote_ssh, "./run.sh +exec server.cfg", "/home/fx"};
  // Three different port numbers, so a writer and a reader that disagree about which port is which
  // cannot pass.
  c.monitor = {MonitorType::txadmin_api, 1, 2, 3, "/players.json", "/info.json"};
  c.update = {UpdateType::fivem_artifact, "1", "https://x", "recommended", "pack"};
  // `mandatory` is false here because the reader fills in true for an absent key: if the writer
  // dropped the field, the record read back would differ.
  c.mods = {{"m", "M", "client", "modrinth", true, "1.2", false, "shaders"}};
  c.velmoracp_integration = true;
  c.anti_cheat = "none";
  c.banner = "b.png";
  c.bg_video = "v.webm";
  c.connect_url = "fivem://connect/203.0.113.7:30120";
  // An empty text in an optional field is a value and must not come back as unset.
  c.client_app_id = "";
  c.modpack = ModpackRef{"https://p/manifest.json", "https://p/pack.mrpack", std::nullopt};

  const std::string text = serialize_server_config(c);
  const auto back = deserialize_server_config(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, c);
  // Writing the record read back must give the same bytes. This does not rely on ServerConfig's
  // comparison, so it would also show a difference in a written field which that comparison passes
  // over.
  EXPECT_EQ(serialize_server_config(*back), text);
}

TEST(Definitions, ModpackRefWriter) {
  // Without a reference the writer still returns a complete JSON value, the text `null`, and not
  // an empty string.
  EXPECT_EQ(serialize_modpack_ref(std::nullopt), "null");
  // The unset middle link is written as null and not skipped, so the set of keys stays the same
  // whichever links are present.
  EXPECT_EQ(serialize_modpack_ref(ModpackRef{"https://m", std::nullopt, "https://cf"}),
            R"({"manifestUrl":"https://m","mrpackUrl":null,"curseforgeUrl":"https://cf"})");
}

// An update type has two names. Only the wire value is valid in a definition; the reader refuses
// the display name, as the case with `GitHub` shows.
TEST(Definitions, EnumerationNames) {
  struct {
    UpdateType type;
    const char* wire;
    const char* display;
  } const update_types[] = {
      {UpdateType::steamcmd, "steamcmd", "Steamcmd"},       {UpdateType::modrinth, "modrinth", "Modrinth"},
      {UpdateType::fivem_artifact, "fivem-artifact", "FivemArtifact"}, {UpdateType::custom, "custom", "Custom"},
      {UpdateType::git_hub, "git-hub", "GitHub"},
  };
  for (const auto& u : update_types) {
    EXPECT_EQ(wire_value(u.type), u.wire);
    EXPECT_EQ(update_type_display_name(u.type), u.display);
  }
  EXPECT_EQ(wire_value(LaunchType::steam_cmd_managed), "steam-cmd-managed");
  EXPECT_EQ(wire_value(MonitorType::rest_api), "rest-api");
  EXPECT_EQ(wire_value(MonitorType::palworld_rest), "palworld-rest");
  EXPECT_EQ(wire_value(RconProtocol::sdtd_telnet), "7dtd-telnet");
  EXPECT_EQ(wire_value(RconProtocol::rest), "rest");
}

// Every wire value reads back as the ordinal that writes it.
TEST(Definitions, EveryWireValueReadsAsItsOrdinal) {
  // Casts plain numbers to enumerators, so it relies on them being numbered from 0 without gaps.
  // Eight rounds cover 0 to 7 for the monitor types and the protocols. The launch types have three
  // values and the update types five, so the remainders keep those casts in range while still
  // reaching each of them: round 7 uses launch type 1 and update type 2. An enumerator added to
  // one of these types is tested only once its bound here is raised.
  for (std::uint8_t i = 0; i < 8; ++i) {
    const auto monitor = static_cast<MonitorType>(i);
    const auto protocol = static_cast<RconProtocol>(i);
    const auto c = deserialize_server_config(
        edited({{"/monitor/type", std::string(wire_value(monitor))}, {"/rcon/protocol", std::string(wire_value(protocol))},
                {"/launch/type", std::string(wire_value(static_cast<LaunchType>(i % 3)))},
                {"/update/type", std::string(wire_value(static_cast<UpdateType>(i % 5)))}}));
    ASSERT_TRUE(c.has_value()) << c.error();
    EXPECT_EQ(c->monitor.type, monitor);
    EXPECT_EQ(c->rcon.protocol, protocol);
    EXPECT_EQ(c->launch.type, static_cast<LaunchType>(i % 3));
    EXPECT_EQ(c->update.type, static_cast<UpdateType>(i % 5));
  }
}

}  // namespace
}  // namespace quilm::server
