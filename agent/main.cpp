/*
 * Hands the command line to run_agent and returns its result as the exit status.
 */
#include "agent/agent_main.hpp"

int main(int argc, char** argv) { return smoke::run_agent(argc, argv); }
