#pragma once
// Opening URLs and deep links with the system's handler (in place of ShellExecuteExW): GIO's default
// handler for the URI's scheme, never a shell.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace quilm::platform {

// The error is the system's text.
std::expected<void, std::string> open_url(const std::string& url);

// The application's URL opener, installed by the shell like the event sink: the window's opens with
// open_url, the headless bridge's records the call. Commands open addresses through app_open_url, which
// fails with "No URL opener is installed" before the shell installs one.
using UrlOpener = std::function<std::expected<void, std::string>(const std::string& url)>;
void set_url_opener(UrlOpener opener);
std::expected<void, std::string> app_open_url(const std::string& url);

// Shows the folder that holds `path` in the file manager, with the item selected where supported.
std::expected<void, std::string> reveal_item_in_dir(const std::filesystem::path& path);

}  // namespace quilm::platform
