/*
 * Hands the arguments after the program name to the root command and turns its result into exit
 * status 0 or 1.
 */
#include "cli/command.hpp"
#include "cli/root.hpp"

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    auto root = dorvane::cli::NewRootCommand();
    const std::vector<std::string> args(argv + 1, argv + argc);
    return dorvane::cli::Execute(*root, args, std::cout, std::cerr) ? 0 : 1;
}
