// The watermark worker exactly as the daemon's entry runs it.
#include <cstring>
#include <iostream>

#include "internal/watermark/watermark.h"

int main(int argc, char** argv) {
  if (argc != 2 || zivudez::watermark::kWorkerArgument != argv[1]) return 2;
  return zivudez::watermark::RunWorker(std::cin, std::cout) ? 0 : 1;
}
