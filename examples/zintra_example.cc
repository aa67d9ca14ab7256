// Example: exercises the library as it stands.
#include <cstdio>

#include "core/error.h"

int main() {
  std::printf("zintra example: %s\n",
              zintra::ProverError::protocol("prover", "proving pipeline not built").message().c_str());
  return 0;
}
