// The folder swap as the hand-over script runs it, in a program of its own
// for the tests (the product runs the same through its own command line).
#include <string>
#include <vector>

#include "updates/hand_over.h"

int main(int argc, char** argv) {
  return km::updates::run_swap_tool(std::vector<std::string>(argv + 1, argv + argc));
}
