#include "main/startup.h"

int main(int argc, char** argv) { return orvel::run_orvel(argc, argv); }
