// quilm-keeper: the console keeper of one locally launched server (keeper/keeper.h). Started by the
// launcher with the listening socket as descriptor 3.
#include <cstdio>
#include <string>
#include <vector>

#include "keeper/keeper.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto options = quilm::keeper::parse_keeper_arguments(args);
  if (!options) {
    std::fprintf(stderr, "quilm-keeper: %s\n", options.error().c_str());
    return 2;
  }
  return quilm::keeper::run_keeper(*options);
}
