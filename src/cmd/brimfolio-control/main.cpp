// brimfolio-control: the self-hosted control server of a brimfolio mesh.
#include <string>
#include <vector>

#include "cmd/brimfolio-control/app.h"
#include "util/stdio.h"

int main(int argc, char** argv) {
  util::PrepareStdio();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return controlserver::Run(args, controlserver::Extensions{});
}
