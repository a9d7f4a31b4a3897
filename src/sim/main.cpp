/*
 * Hands the arguments to run_cli and returns its result, or prints an escaped exception to stderr
 * and returns 1.
 */
#include <cstdio>
#include <exception>

#include "sim/sim_cli.hpp"

int main(int argc, char** argv) {
  try {
    return quovix::sim::run_cli(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", quovix::sim::kAppName, e.what());
    return 1;
  } catch (...) {
    std::fprintf(stderr, "%s: unknown exception\n", quovix::sim::kAppName);
    return 1;
  }
}
