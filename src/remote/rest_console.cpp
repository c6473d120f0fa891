/*
 * Sends one command as a JSON POST and returns the reply body as it came, without parsing it.
 * Failures to build the client, send the request or read the body end the call with that step's
 * own error text.
 */
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/http.h"
#include "base/http_status.h"
#include "base/reply_caps.h"
#include "remote/console_clients.h"

namespace quilm::remote {

namespace http = base::http;

boost::asio::awaitable<ConsoleResult> rest_console_command(ConsoleTarget target, std::optional<std::string> password,
                                                    std::string command) {
  http::ClientOptions options;
  options.timeout = kConsoleReadTimeout;  // connecting, sending and the whole answer
  auto client = http::Client::build(std::move(options));
  if (!client) co_return std::unexpected(client.error().text());

  const nlohmann::json body = {{"command", command}};
  auto request = client->post(fmt::format("http://{}:{}/", target.host, target.port));
  // With the default handler, dump() throws on a command that is not valid UTF-8; this one puts
  // U+FFFD in its place.
  request.json(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (password) request.bearer_auth(*password);

  auto response = co_await request.send();
  if (!response) co_return std::unexpected(response.error().text());
  // Read before the status is looked at, since the error text quotes the body too.
  auto text = co_await response->text(http::kGameServerReplyCap);
  if (!text) co_return std::unexpected(text.error().text());
  const int status = response->status();
  if (status >= 200 && status <= 299) co_return std::move(*text);
  co_return std::unexpected(fmt::format("REST RCON returned HTTP {}: {}", http::status_text(status), *text));
}

}  // namespace quilm::remote
