#pragma once
// Server definition records: one ServerConfig per catalogue file, read strictly and written compactly.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilm::base::json {
class Writer;
}

namespace quilm::server {

enum class LaunchType : std::uint8_t { local_process, remote_ssh, steam_cmd_managed };

enum class MonitorType : std::uint8_t {
  txadmin_api,
  source_query,
  minecraft_rcon,
  csmm_api,
  vrising_api,
  valheim_api,
  palworld_rest,
  rest_api,
};

enum class RconProtocol : std::uint8_t {
  source_rcon,
  minecraft_rcon,
  fivem_txadmin,
  vrising_rcon,
  valheim_rcon,
  palworld_rcon,
  sdtd_telnet,  // "7dtd-telnet"
  rest,
};

enum class UpdateType : std::uint8_t { steamcmd, modrinth, fivem_artifact, custom, git_hub };

// The wire values ("local-process", "7dtd-telnet", "git-hub" …).
std::string_view wire_value(LaunchType v);
std::string_view wire_value(MonitorType v);
std::string_view wire_value(RconProtocol v);
std::string_view wire_value(UpdateType v);

// "Steamcmd", "Modrinth", "FivemArtifact", "Custom", "GitHub".
std::string_view update_type_display_name(UpdateType v);

struct InstallPaths {
  std::optional<std::string> windows;
  std::optional<std::string> linux;
  std::optional<std::string> macos;

  // The install folder of this platform (the `linux` entry on this build): the working folder of local
  // launches, the SteamCMD target, the folder updates replace, the server-mod folder.
  std::optional<std::string>& current() { return linux; }
  const std::optional<std::string>& current() const { return linux; }

  bool operator==(const InstallPaths&) const = default;
};

struct RemoteConfig {
  std::string host;  // empty: this machine
  std::uint16_t ssh_port = 0;
  std::string ssh_user;
  std::optional<std::string> screen_name;

  bool operator==(const RemoteConfig&) const = default;
};

struct RconConfig {
  std::uint16_t port = 0;
  RconProtocol protocol = RconProtocol::source_rcon;
  std::optional<std::uint16_t> tx_admin_port;

  bool operator==(const RconConfig&) const = default;
};

struct PortDef {
  std::uint16_t port = 0;
  std::string proto;
  std::string purpose;

  bool operator==(const PortDef&) const = default;
};

struct LaunchConfig {
  LaunchType type = LaunchType::local_process;
  std::string command;
  std::string workdir;

  bool operator==(const LaunchConfig&) const = default;
};

struct MonitorConfig {
  MonitorType type = MonitorType::txadmin_api;
  std::optional<std::uint16_t> query_port;
  std::optional<std::uint16_t> api_port;
  std::optional<std::uint16_t> rcon_port;
  std::optional<std::string> player_count_endpoint;
  std::optional<std::string> status_endpoint;

  bool operator==(const MonitorConfig&) const = default;
};

struct UpdateConfig {
  UpdateType type = UpdateType::steamcmd;
  std::optional<std::string> app_id;
  std::optional<std::string> check_url;
  std::optional<std::string> channel;
  std::optional<std::string> pack_id;

  bool operator==(const UpdateConfig&) const = default;
};

struct ModEntry {
  std::string id;
  std::string name;
  std::string type;
  std::string source;
  bool enabled = false;
  std::optional<std::string> version;
  bool mandatory = true;
  std::optional<std::string> category;

  bool operator==(const ModEntry&) const = default;
};

struct ModpackRef {
  std::string manifest_url;
  std::optional<std::string> mrpack_url;
  std::optional<std::string> curseforge_url;

  bool operator==(const ModpackRef&) const = default;
};

struct ServerConfig {
  std::string id;
  std::string display_name;
  std::string description;
  std::string game;
  std::string engine;
  std::string icon;
  std::string accent_color;
  std::vector<std::string> tags;
  InstallPaths install_path;
  RemoteConfig remote;
  RconConfig rcon;
  std::vector<PortDef> ports;
  LaunchConfig launch;
  MonitorConfig monitor;
  UpdateConfig update;
  std::vector<ModEntry> mods;
  bool velmoracp_integration = false;
  std::optional<std::string> anti_cheat;
  std::optional<std::string> banner;
  std::optional<std::string> bg_video;
  std::optional<std::string> connect_url;
  std::optional<std::string> client_app_id;
  std::optional<ModpackRef> modpack;

  bool operator==(const ServerConfig&) const = default;
};

// One definition file's text → the record, or the first error's text.
std::expected<ServerConfig, std::string> deserialize_server_config(std::string_view text);

// The object form, compact, every key in declaration order, nulls written.
std::string serialize_server_config(const ServerConfig& config);

// null or the ModpackRef object {"manifestUrl","mrpackUrl","curseforgeUrl"}.
std::string serialize_modpack_ref(const std::optional<ModpackRef>& modpack);

// The same writers into a larger document (the server list rows embed `modpack`).
void write_server_config(base::json::Writer& w, const ServerConfig& config);
void write_modpack_ref(base::json::Writer& w, const std::optional<ModpackRef>& modpack);

}  // namespace quilm::server
