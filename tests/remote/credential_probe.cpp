// Reads or writes one Secret Service entry and prints the outcome, for tests that need a process of
// its own (a different session bus).
//   quilm_credential_probe read SERVICE ACCOUNT        -> "none" | "value {secret}" | "error {text}"
//   quilm_credential_probe write SERVICE ACCOUNT SECRET -> "ok" | "error {text}"
#include <cstdio>
#include <string>

#include "platform/credential_store.h"

int main(int argc, char** argv) {
  using namespace quilm::platform;
  if (argc < 4) return 2;
  const std::string op = argv[1];
  auto store = make_secret_service_store();
  if (op == "read") {
    auto read = store->read(argv[2], argv[3]);
    if (!read) std::printf("error %s\n", read.error().message.c_str());
    else if (!*read) std::printf("none\n");
    else std::printf("value %s\n", (*read)->c_str());
    return 0;
  }
  if (op == "write" && argc >= 5) {
    auto written = store->write(argv[2], argv[3], argv[4]);
    if (!written) std::printf("error %s\n", written.error().message.c_str());
    else std::printf("ok\n");
    return 0;
  }
  return 2;
}
