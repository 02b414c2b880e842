#include "main/startup.h"

namespace orvel {

int run_orvel(int, char**) { return 1; }  // replaced as start-up is built

}  // namespace orvel
