/*
 * Converts server definitions to and from JSON. Reading is driven by tables: the json_record and
 * json_enum overloads describe each type to the decoder. Writing is done by functions that hand
 * the fields to the JSON writer one by one. The two sides share only the arrays of enum strings,
 * so a field that is added or renamed has to be changed both in its table and in its write
 * function, or a written config no longer reads back the same. The tables are built on first use
 * and stay unchanged after that.
 */
#include "server/definitions.h"

#include <array>

#include "base/json_decode.h"
#include "base/json_write.h"

namespace quilm::server {

namespace json = base::json;

namespace {

// Indexed by the enumerator's number: a LaunchType of value 1 is "remote-ssh". The order has to
// follow the enum's, because wire_value looks strings up by position.
constexpr std::array<std::string_view, 3> kLaunchTypes{"local-process", "remote-ssh", "steam-cmd-managed"};
// A string inserted in the middle shifts all later ones: "valheim-api" would move from 5 to 6, and
// an enumerator of value 5 would then be written as its neighbour.
constexpr std::array<std::string_view, 8> kMonitorTypes{"txadmin-api", "source-query", "minecraft-rcon",
                                                        "csmm-api",    "vrising-api",  "valheim-api",
                                                        "palworld-rest", "rest-api"};
// "minecraft-rcon" is also a monitor type, but at index 2 there and at index 1 here, so a number
// means nothing without its enum.
constexpr std::array<std::string_view, 8> kRconProtocols{"source-rcon",  "minecraft-rcon", "fivem-txadmin",
                                                         "vrising-rcon", "valheim-rcon",   "palworld-rcon",
                                                         "7dtd-telnet",  "rest"};
// The strings used in JSON. kUpdateTypeNames is the parallel list and needs an entry at the same
// index for each of these.
constexpr std::array<std::string_view, 5> kUpdateTypes{"steamcmd", "modrinth", "fivem-artifact", "custom", "git-hub"};
// Names for display, which the JSON tables do not use: index 4 is "GitHub" here and "git-hub" in
// JSON.
constexpr std::array<std::string_view, 5> kUpdateTypeNames{"Steamcmd", "Modrinth", "FivemArtifact", "Custom",
                                                           "GitHub"};

// Turns an enumerator's number into its string. The array's length is part of its type, so each
// call is checked against the size of the list it was given.
template <std::size_t N>
std::string_view pick(const std::array<std::string_view, N>& values, std::uint8_t ordinal) {
  // An enum can hold a number that has no enumerator, for example after a cast. A 5 in a list of
  // five strings gives an empty view instead of a read past the end.
  return ordinal < N ? values[ordinal] : std::string_view{};
}

// Copies only the views into the vector. The text they point at is in string literals, which last
// as long as the program, so a spec may hold on to them.
template <std::size_t N>
json::EnumSpec enum_spec(std::string_view name, const std::array<std::string_view, N>& values) {
  return json::EnumSpec(name, std::vector<std::string_view>(values.begin(), values.end()));
}

}  // namespace

// The write functions take their enum strings from these overloads, which read the same arrays as
// the specs below, so a valid enumerator is written as a string its spec lists.
std::string_view wire_value(LaunchType v) { return pick(kLaunchTypes, static_cast<std::uint8_t>(v)); }
std::string_view wire_value(MonitorType v) { return pick(kMonitorTypes, static_cast<std::uint8_t>(v)); }
std::string_view wire_value(RconProtocol v) { return pick(kRconProtocols, static_cast<std::uint8_t>(v)); }
std::string_view wire_value(UpdateType v) { return pick(kUpdateTypes, static_cast<std::uint8_t>(v)); }
// Not meant for JSON: "FivemArtifact" is not among the strings the UpdateType spec lists.
std::string_view update_type_display_name(UpdateType v) { return pick(kUpdateTypeNames, static_cast<std::uint8_t>(v)); }

// ---- Field tables -----------------------------------------------------------------------------------

const json::EnumSpec& json_enum(json::Type<LaunchType>) {
  // Built on the first call and shared from then on; the language makes that first build safe
  // between threads. The unnamed tag parameter only selects the overload.
  static const json::EnumSpec spec = enum_spec("LaunchType", kLaunchTypes);
  return spec;
}
const json::EnumSpec& json_enum(json::Type<MonitorType>) {
  static const json::EnumSpec spec = enum_spec("MonitorType", kMonitorTypes);
  return spec;
}
const json::EnumSpec& json_enum(json::Type<RconProtocol>) {
  static const json::EnumSpec spec = enum_spec("RconProtocol", kRconProtocols);
  return spec;
}
const json::EnumSpec& json_enum(json::Type<UpdateType>) {
  static const json::EnumSpec spec = enum_spec("UpdateType", kUpdateTypes);
  return spec;
}

// Declared ahead of the definitions, so the tables can stand in any order even though ServerConfig
// is made up of the other records.
const json::RecordSpec& json_record(json::Type<InstallPaths>);
const json::RecordSpec& json_record(json::Type<RemoteConfig>);
const json::RecordSpec& json_record(json::Type<RconConfig>);
const json::RecordSpec& json_record(json::Type<PortDef>);
const json::RecordSpec& json_record(json::Type<LaunchConfig>);
const json::RecordSpec& json_record(json::Type<MonitorConfig>);
const json::RecordSpec& json_record(json::Type<UpdateConfig>);
const json::RecordSpec& json_record(json::Type<ModEntry>);
const json::RecordSpec& json_record(json::Type<ModpackRef>);
const json::RecordSpec& json_record(json::Type<ServerConfig>);

// In the array form `optional` fields must have an element (null allowed); `defaulted` ones may be left off.

const json::RecordSpec& json_record(json::Type<InstallPaths>) {
  static const json::RecordSpec spec{"InstallPaths",
                                     {
                                         json::optional<&InstallPaths::windows>("windows"),
                                         json::optional<&InstallPaths::linux>("linux"),
                                         json::optional<&InstallPaths::macos>("macos"),
                                     }};
  return spec;
}

// The one field that may be left off comes last, because an array can only be shortened at its
// end. A new required field belongs before it.
const json::RecordSpec& json_record(json::Type<RemoteConfig>) {
  static const json::RecordSpec spec{"RemoteConfig",
                                     {
                                         json::required<&RemoteConfig::host>("host"),
                                         json::required<&RemoteConfig::ssh_port>("sshPort"),
                                         json::required<&RemoteConfig::ssh_user>("sshUser"),
                                         json::defaulted<&RemoteConfig::screen_name>("screenName"),
                                     }};
  return spec;
}

// Here txAdminPort is optional and not defaulted, so the array form needs a third element even
// when there is no such port: port, protocol, null.
const json::RecordSpec& json_record(json::Type<RconConfig>) {
  static const json::RecordSpec spec{"RconConfig",
                                     {
                                         json::required<&RconConfig::port>("port"),
                                         json::required<&RconConfig::protocol>("protocol"),
                                         json::optional<&RconConfig::tx_admin_port>("txAdminPort"),
                                     }};
  return spec;
}

const json::RecordSpec& json_record(json::Type<PortDef>) {
  static const json::RecordSpec spec{"PortDef",
                                     {
                                         json::required<&PortDef::port>("port"),
                                         json::required<&PortDef::proto>("proto"),
                                         json::required<&PortDef::purpose>("purpose"),
                                     }};
  return spec;
}

// All three are required whatever the type is. An object without a command does not fit this
// table, even for a launch type that has no use for one.
const json::RecordSpec& json_record(json::Type<LaunchConfig>) {
  static const json::RecordSpec spec{"LaunchConfig",
                                     {
                                         json::required<&LaunchConfig::type>("type"),
                                         json::required<&LaunchConfig::command>("command"),
                                         json::required<&LaunchConfig::workdir>("workdir"),
                                     }};
  return spec;
}

// Only the type is required. A monitor can leave out the ports and endpoints it does not use, and
// the table does not check that those its type needs are there.
const json::RecordSpec& json_record(json::Type<MonitorConfig>) {
  static const json::RecordSpec spec{"MonitorConfig",
                                     {
                                         json::required<&MonitorConfig::type>("type"),
                                         json::defaulted<&MonitorConfig::query_port>("queryPort"),
                                         json::defaulted<&MonitorConfig::api_port>("apiPort"),
                                         json::defaulted<&MonitorConfig::rcon_port>("rconPort"),
                                         json::defaulted<&MonitorConfig::player_count_endpoint>("playerCountEndpoint"),
                                         json::defaulted<&MonitorConfig::status_endpoint>("statusEndpoint"),
                                     }};
  return spec;
}

// As with monitors, the table does not tie the other four fields to a type. Code that relies on
// one of them, such as the app id, has to deal with its absence itself.
const json::RecordSpec& json_record(json::Type<UpdateConfig>) {
  static const json::RecordSpec spec{"UpdateConfig",
                                     {
                                         json::required<&UpdateConfig::type>("type"),
                                         json::defaulted<&UpdateConfig::app_id>("appId"),
                                         json::defaulted<&UpdateConfig::check_url>("checkUrl"),
                                         json::defaulted<&UpdateConfig::channel>("channel"),
                                         json::defaulted<&UpdateConfig::pack_id>("packId"),
                                     }};
  return spec;
}

// The array form has eight positions, of which the last three may be left off: five elements are
// enough, and a sixth is the version.
const json::RecordSpec& json_record(json::Type<ModEntry>) {
  static const json::RecordSpec spec{"ModEntry",
                                     {
                                         json::required<&ModEntry::id>("id"),
                                         json::required<&ModEntry::name>("name"),
                                         json::required<&ModEntry::type>("type"),
                                         json::required<&ModEntry::source>("source"),
                                         json::required<&ModEntry::enabled>("enabled"),
                                         json::defaulted<&ModEntry::version>("version"),
                                         json::defaulted<&ModEntry::mandatory>("mandatory"),
                                         json::defaulted<&ModEntry::category>("category"),
                                     }};
  return spec;
}

// Describes a modpack that is present. The case of no modpack at all is handled by the optional
// around it in ServerConfig.
const json::RecordSpec& json_record(json::Type<ModpackRef>) {
  static const json::RecordSpec spec{"ModpackRef",
                                     {
                                         json::required<&ModpackRef::manifest_url>("manifestUrl"),
                                         json::defaulted<&ModpackRef::mrpack_url>("mrpackUrl"),
                                         json::defaulted<&ModpackRef::curseforge_url>("curseforgeUrl"),
                                     }};
  return spec;
}

// The first 17 fields are required and the last 6 may be left off. A nested record is required as
// a whole even where its own fields are not: monitor has to be there, yet needs only its type.
const json::RecordSpec& json_record(json::Type<ServerConfig>) {
  static const json::RecordSpec spec{"ServerConfig",
                                     {
                                         json::required<&ServerConfig::id>("id"),
                                         json::required<&ServerConfig::display_name>("displayName"),
                                         json::required<&ServerConfig::description>("description"),
                                         json::required<&ServerConfig::game>("game"),
                                         json::required<&ServerConfig::engine>("engine"),
                                         json::required<&ServerConfig::icon>("icon"),
                                         json::required<&ServerConfig::accent_color>("accentColor"),
                                         json::required<&ServerConfig::tags>("tags"),
                                         json::required<&ServerConfig::install_path>("installPath"),
                                         json::required<&ServerConfig::remote>("remote"),
                                         json::required<&ServerConfig::rcon>("rcon"),
                                         json::required<&ServerConfig::ports>("ports"),
                                         json::required<&ServerConfig::launch>("launch"),
                                         json::required<&ServerConfig::monitor>("monitor"),
                                         json::required<&ServerConfig::update>("update"),
                                         json::required<&ServerConfig::mods>("mods"),
                                         json::required<&ServerConfig::velmoracp_integration>("velmoracpIntegration"),
                                         json::defaulted<&ServerConfig::anti_cheat>("antiCheat"),
                                         json::defaulted<&ServerConfig::banner>("banner"),
                                         json::defaulted<&ServerConfig::bg_video>("bgVideo"),
                                         json::defaulted<&ServerConfig::connect_url>("connectUrl"),
                                         json::defaulted<&ServerConfig::client_app_id>("clientAppId"),
                                         json::defaulted<&ServerConfig::modpack>("modpack"),
                                     }};
  return spec;
}

// ---- Reading ----------------------------------------------------------------------------------------

std::expected<ServerConfig, std::string> deserialize_server_config(std::string_view text) {
  // The ServerConfig table leads on to those of the nested records, so this one call covers the
  // whole tree. Text that does not fit gives an error message in place of a config.
  return json::decode<ServerConfig>(text);
}

// ---- Writing ----------------------------------------------------------------------------------------

namespace {

// Like the other write overloads, this passes every field on, empty ones too, in the order of the
// type's table. The names are spelled out again here and have to match the table's exactly.
void write(json::Writer& w, const InstallPaths& v) {
  w.begin_object().field("windows", v.windows).field("linux", v.linux).field("macos", v.macos).end_object();
}

void write(json::Writer& w, const RemoteConfig& v) {
  w.begin_object()
      .field("host", v.host)
      .field("sshPort", v.ssh_port)
      .field("sshUser", v.ssh_user)
      .field("screenName", v.screen_name)
      .end_object();
}

// The protocol goes out as its string, not its number. A value outside the enum would go out as an
// empty string, which the RconProtocol spec does not list.
void write(json::Writer& w, const RconConfig& v) {
  w.begin_object()
      .field("port", v.port)
      .field("protocol", wire_value(v.protocol))
      .field("txAdminPort", v.tx_admin_port)
      .end_object();
}

void write(json::Writer& w, const PortDef& v) {
  w.begin_object().field("port", v.port).field("proto", v.proto).field("purpose", v.purpose).end_object();
}

void write(json::Writer& w, const LaunchConfig& v) {
  w.begin_object()
      .field("type", wire_value(v.type))
      .field("command", v.command)
      .field("workdir", v.workdir)
      .end_object();
}

// Nothing is chosen by the type: ports and endpoints that this monitor does not use are handed to
// the writer as well.
void write(json::Writer& w, const MonitorConfig& v) {
  w.begin_object()
      .field("type", wire_value(v.type))
      .field("queryPort", v.query_port)
      .field("apiPort", v.api_port)
      .field("rconPort", v.rcon_port)
      .field("playerCountEndpoint", v.player_count_endpoint)
      .field("statusEndpoint", v.status_endpoint)
      .end_object();
}

void write(json::Writer& w, const UpdateConfig& v) {
  w.begin_object()
      .field("type", wire_value(v.type))
      .field("appId", v.app_id)
      .field("checkUrl", v.check_url)
      .field("channel", v.channel)
      .field("packId", v.pack_id)
      .end_object();
}

// Unlike the type of a launch, monitor or update, a mod's type does not go through wire_value; it
// is passed on as it is stored.
void write(json::Writer& w, const ModEntry& v) {
  w.begin_object()
      .field("id", v.id)
      .field("name", v.name)
      .field("type", v.type)
      .field("source", v.source)
      .field("enabled", v.enabled)
      .field("version", v.version)
      .field("mandatory", v.mandatory)
      .field("category", v.category)
      .end_object();
}

// Picks the write overload by the element type. That overload has to be declared above this
// template: argument-dependent lookup does not search the unnamed namespace, so a later one would
// not be found.
template <class T>
void write_list(json::Writer& w, const std::vector<T>& items) {
  // An empty list still gets its brackets, so the key written before it has a value.
  w.begin_array();
  for (const auto& item : items) write(w, item);
  w.end_array();
}

}  // namespace

// No modpack is written as an explicit null, so a caller that has just written a key gets a value
// after it in both cases.
void write_modpack_ref(json::Writer& w, const std::optional<ModpackRef>& modpack) {
  if (!modpack) {
    w.null();
    return;
  }
  w.begin_object()
      .field("manifestUrl", modpack->manifest_url)
      .field("mrpackUrl", modpack->mrpack_url)
      .field("curseforgeUrl", modpack->curseforge_url)
      .end_object();
}

void write_server_config(json::Writer& w, const ServerConfig& c) {
  w.begin_object()
      .field("id", c.id)
      .field("displayName", c.display_name)
      .field("description", c.description)
      .field("game", c.game)
      .field("engine", c.engine)
      .field("icon", c.icon)
      .field("accentColor", c.accent_color)
      .field("tags", c.tags);
  // The key is written while the argument is evaluated, before write itself runs, so the name
  // comes out ahead of the nested object.
  write(w.key("installPath"), c.install_path);
  write(w.key("remote"), c.remote);
  write(w.key("rcon"), c.rcon);
  write_list(w.key("ports"), c.ports);
  write(w.key("launch"), c.launch);
  write(w.key("monitor"), c.monitor);
  write(w.key("update"), c.update);
  write_list(w.key("mods"), c.mods);
  // Back to plain fields of the outer object, which is still open: each nested write closes just
  // what it opened.
  w.field("velmoracpIntegration", c.velmoracp_integration)
      .field("antiCheat", c.anti_cheat)
      .field("banner", c.banner)
      .field("bgVideo", c.bg_video)
      .field("connectUrl", c.connect_url)
      .field("clientAppId", c.client_app_id);
  // The same function serves serialize_modpack_ref, so a modpack looks the same inside a config
  // and on its own.
  write_modpack_ref(w.key("modpack"), c.modpack);
  w.end_object();
}

// Uses a new writer for each call, so nothing carries over from an earlier one. To put a config
// inside a larger document, call write_server_config with that document's writer.
std::string serialize_server_config(const ServerConfig& config) {
  json::Writer w;
  write_server_config(w, config);
  return w.take();
}

// An empty optional gives the JSON text null, not an empty string.
std::string serialize_modpack_ref(const std::optional<ModpackRef>& modpack) {
  json::Writer w;
  write_modpack_ref(w, modpack);
  return w.take();
}

}  // namespace quilm::server
