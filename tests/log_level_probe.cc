// A fresh process for the logger's reading of LOG_LEVEL: prints the level the
// logger chose on stdout; the logger's own lines go to stderr.
#include <iostream>

#include "vandelor/utils/logging.h"

int main() {
  std::cout << "level " << static_cast<int>(vandelor::logging::logger().level()) << std::endl;
  vandelor::logging::logger().flush();
  return 0;
}
