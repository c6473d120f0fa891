#pragma once
// The per-server enabled flags of a definition's mods (table mod_state) and the mod manager's list.

#include <expected>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "server/definitions.h"

namespace quilm::packs {

// The server's mod_state row when its value reads as an integer (non-zero: enabled); else, with no row
// or any failure of the statement, the definition's flag.
bool is_mod_enabled(db::Connection& conn, std::string_view server_id, const server::ModEntry& mod);

// The definition's mods in order, each {"id","name","type","source","enabled","version",
// "update_available","mandatory","category"} with its effective flag; holds the database lock
// throughout.
std::string mod_list_json(const server::ServerConfig& config);

// Replaces the (server, mod) row with the flag and the current time; the error is the database's text.
std::expected<void, std::string> store_mod_state(std::string_view server_id, std::string_view mod_id, bool enabled);

}  // namespace quilm::packs
