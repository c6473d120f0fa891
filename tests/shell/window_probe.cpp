// Runs the real shell window with a test page that exercises the command bridge, then destroys the
// window. Prints "setup" when the setup hook runs and one line of JSON with what the page saw.
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "brotli_blob.h"
#include "core/events.h"
#include "shell/app_context.h"
#include "shell/shell.h"

namespace {

using quilm::shell::brotli_blob;
using quilm::shell::EmbeddedAsset;

// The script is a module, so it runs only after the document has been parsed and document.body is
// there to measure.
constexpr std::string_view kPage = R"(<!doctype html>
<html lang="en"><head><meta charset="UTF-8"><title>QUILM</title>
<link rel="stylesheet" href="/preflash.css"><script type="module" crossorigin src="/probe.js"></script></head>
<body><div id="root"></div></body></html>)";

// The colour #06070a is 6, 7, 10 in decimal, so the page reports rgb(6, 7, 10) only if this sheet
// was served and applied.
constexpr std::string_view kPreflash = "html, body, #root { background: #06070a; height: 100%; margin: 0; }";

// Each step waits for the one before and stores its result in out, which goes back through the
// report command before the window is destroyed. Calls that should be refused pass through settle,
// which turns a rejection into a 'rejected:' string; an unexpected rejection ends the run in the
// last catch. The event listeners are registered before the call that triggers them, because an
// early event would otherwise be missed.
constexpr std::string_view kScript = R"(
const ipc = window.__QUILM_IPC__;
const out = {};
const settle = (p) => p.then((v) => v, (e) => 'rejected:' + e);
(async () => {
  out.inline = await new Promise((r) => {
    document.addEventListener('securitypolicyviolation', (e) => r(e.violatedDirective), { once: true });
    const s = document.createElement('script');
    s.textContent = 'window.__inline = 1';
    document.head.appendChild(s);
    setTimeout(() => r(window.__inline === 1 ? 'ran' : 'silent'), 1000);
  });
  out.echo = await ipc.post('cmd', 'echo', { a: 1 });
  // A malformed message is dropped; the bridge keeps answering.
  window.webkit.messageHandlers.ipc.postMessage(JSON.stringify({ id: 1000000, kind: 5, name: 'echo', args: {} }));
  out.afterMalformed = await ipc.post('cmd', 'echo', { c: 3 });
  out.fail = await settle(ipc.post('cmd', 'fail', {}));
  out.async = await ipc.post('cmd', 'async_echo', { b: 2 });
  out.unknown = await settle(ipc.post('cmd', 'no_such_command', {}));
  out.fs = await settle(ipc.post('op', 'fs.read_file', { path: '/etc/passwd' }));
  out.http = await settle(ipc.post('op', 'http.fetch', { url: 'https://example.com' }));
  out.exit = await settle(ipc.post('op', 'process.exit', { code: 0 }));
  out.file = await settle(ipc.post('op', 'opener.open_url', { url: 'file:///etc/passwd' }));
  out.version = await ipc.post('op', 'app.version', {});
  out.title = await ipc.post('op', 'window.title', {});
  out.decorated = await ipc.post('op', 'window.is_decorated', {});
  out.size = await ipc.post('op', 'window.inner_size', {});
  // A synchronous command that blocks holds only the command thread: operations are still answered.
  let blockAnswered = false;
  const blocked = ipc.post('cmd', 'block', {}).then(() => { blockAnswered = true; });
  await ipc.post('op', 'window.title', {});
  out.answersWhileBlocked = !blockAnswered;
  await blocked;
  const ticks = [];
  const got = new Promise((r) => ipc.onEvent((name, payload) => {
    if (name === 'tick') { ticks.push(payload); if (ticks.length === 500) r(); }
  }));
  await ipc.post('cmd', 'emit_ticks', {});
  await got;
  out.ticks = ticks.slice(0, 5);
  out.ticksInOrder = ticks.every((t, i) => t === i + 1);
  // With a listener the close request goes to the page instead of closing the window.
  await ipc.post('op', 'event.listen', { event: 'quilm://close-requested', id: 99 });
  const closeRequested = new Promise((r) => ipc.onEvent((name) => { if (name === 'quilm://close-requested') r(true); }));
  await ipc.post('op', 'window.close', {});
  out.closeRequested = await Promise.race([closeRequested, new Promise((r) => setTimeout(() => r(false), 2000))]);
  location.href = 'https://example.com/';
  await new Promise((r) => setTimeout(r, 500));
  out.location = location.href;
  out.background = getComputedStyle(document.body).backgroundColor;
  await ipc.post('cmd', 'report', out);
  await ipc.post('op', 'window.destroy', {});
})().catch((e) => ipc.post('cmd', 'report', { error: String(e) }));
)";

}  // namespace

// Exits with 3 when the window cannot be built, and with 0 when run returns normally.
int main() {
  using namespace quilm;
  // The assets are static because the context keeps a plain pointer to the table, which has to
  // stay valid for as long as the application runs.
  static const auto page = brotli_blob(kPage);
  static const auto preflash = brotli_blob(kPreflash);
  static const auto script = brotli_blob(kScript);
  static const EmbeddedAsset entries[] = {{"/index.html", page}, {"/preflash.css", preflash}, {"/probe.js", script}};
  static const shell::AssetTable table{entries};

  shell::AppContext context = shell::build_app_context();
  context.assets = &table;

  shell::Builder builder;
  for (auto& plugin : shell::default_plugins()) builder.plugin(std::move(plugin));
  // Flushing pushes the line out at once even when stdout is a pipe, so a run that fails later
  // still shows that the hook was reached.
  builder.setup([]() -> std::expected<void, std::string> {
    std::puts("setup");
    std::fflush(stdout);
    return {};
  });
  // Returning true means the command was taken and its resolver will be used; false leaves it to
  // the caller. Answers given to resolve are JSON text, hence the quoted null, while reject takes
  // the plain message.
  builder.invoke_handler([](core::Invocation& call) {
    auto resolver = std::move(call.resolver);
    if (call.command == "echo") {
      resolver->resolve(call.args->dump());
    } else if (call.command == "block") {
      // The page asks for the window title during these 1500 ms and then checks that the block
      // command is still unanswered. A much shorter sleep could end before the title arrives and
      // make answersWhileBlocked false.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      resolver->resolve("null");
    } else if (call.command == "fail") {
      resolver->reject("Server 'x' not found");
    } else if (call.command == "async_echo" || call.command == "emit_ticks") {
      // The thread can outlive this call, so it owns the resolver and has its own copies of the
      // command and arguments instead of referring to call.
      std::thread([resolver = std::move(resolver), command = call.command, args = *call.args]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        // The 500 ticks come from one thread, counting from 1, so the page can test the order by
        // comparing each payload with its index plus one. They are sent before the answer, so the
        // page must already be listening when it posts the command.
        if (command == "emit_ticks")
          for (int i = 1; i <= 500; ++i) core::emit_event("tick", std::to_string(i));
        resolver->resolve(command == "emit_ticks" ? "null" : args.dump());
      }).detach();
    } else if (call.command == "report") {
      // A dump without indentation has no line breaks, which keeps the report on one line. It is
      // flushed before the answer because the page destroys the window as soon as it gets one.
      std::printf("%s\n", call.args->dump().c_str());
      std::fflush(stdout);
      resolver->resolve("null");
    } else {
      // The resolver was moved out at the top, so it has to be put back before an unknown command
      // is declined; otherwise the caller would have nothing left to reject with.
      call.resolver = std::move(resolver);
      return false;
    }
    return true;
  });
  auto app = builder.build(std::move(context));
  if (!app) {
    // The error goes to stderr, so stdout carries nothing but the setup line and the report.
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 3;
  }
  (*app)->run();
}
