/*
 * Passes the arguments without the program name to RunProgram; an argc of 0 gives an empty list.
 */
#include <string>
#include <vector>

#include "service/program.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  return qv::RunProgram(arguments);
}
